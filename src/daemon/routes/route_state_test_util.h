// A test node's services as the routes see them, for tests that call route
// handlers directly (no server, no peers).
#pragma once

#include <spdlog/sinks/ostream_sink.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "daemon/api/http_types.h"
#include "daemon/logging/logging.h"
#include "daemon/node/app_state.h"
#include "daemon/node/test_node.h"
#include "daemon/node/wiring.h"
#include "daemon/p2p/sim_network.h"
#include "daemon/routes/deps.h"
#include "daemon/runtime/runtime.h"
#include "testing/real_env.h"
#include "testing/node_runtime.h"
#include "testing/temp_root.h"

namespace morvane::daemon::testing {

// Contributes 10 GiB, knows two peers, and captures the log lines. Its
// peer network is a simulated one nothing else is on: a route that reached
// out would stay in the process.
class RouteState {
 public:
  RouteState()
      : rt_(2, 2), sim_(rt_.io().get_executor(), real_clock()), node_(start_node()),
        deps_(node_->routes_deps()) {}
  ~RouteState() { set_log_outputs({}, default_log_filter()); }

  // As the server answers: a route's failure becomes its status and text.
  api::Response run(awaitable<api::Response> a) {
    try {
      return rt_.block_on(std::move(a));
    } catch (const api::ApiFailure& f) {
      return api::Response::failure(f);
    }
  }
  const core::env::NodeLayout& layout() const { return node_->layout(); }

 protected:
  std::ostringstream logs_;
  Runtime rt_;
  p2p::SimNetwork sim_;
  std::unique_ptr<TestNode> node_;
  // The node's services as the routes see them.
  routes::Deps deps_;

 private:
  std::unique_ptr<TestNode> start_node() {
    set_log_outputs({std::make_shared<spdlog::sinks::ostream_sink_mt>(logs_)}, default_log_filter());
    TestNodeOptions o;
    o.peer_id = "node-a";
    o.live_peers = {"192.0.2.1:7474", "192.0.2.2:7474"};
    o.services.timings = p2p::PeerTimings{};
    auto node = std::make_unique<TestNode>(rt_.io().get_executor(), morvane::testing::real_env(),
                                           sim_.host("192.0.2.10"), morvane::testing::test_node_runtime(),
                                           std::move(o));
    node->quota()->set_contributed_bytes(10ULL << 30);
    return node;
  }
};

}  // namespace morvane::daemon::testing
