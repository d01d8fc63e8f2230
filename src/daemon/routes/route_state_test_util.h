// A node's services over fresh databases under a temporary node directory,
// for tests that call route handlers directly (no server, no peers).
#pragma once

#include <spdlog/sinks/ostream_sink.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "core/db/manifest.h"
#include "core/db/quota_db.h"
#include "daemon/api/http_types.h"
#include "daemon/logging/logging.h"
#include "daemon/node/app_state.h"
#include "daemon/node/wiring.h"
#include "daemon/routes/deps.h"
#include "daemon/runtime/runtime.h"
#include "testing/real_env.h"
#include "testing/node_runtime.h"
#include "testing/temp_root.h"

namespace morvane::daemon::testing {

// Contributes 10 GiB, knows two peers, and captures the log lines.
class RouteState {
 public:
  RouteState() : rt_(2, 2), deps_(start_node()) {}
  ~RouteState() { set_log_outputs({}, default_log_filter()); }

  // As the server answers: a route's failure becomes its status and text.
  api::Response run(awaitable<api::Response> a) {
    try {
      return rt_.block_on(std::move(a));
    } catch (const api::ApiFailure& f) {
      return api::Response::failure(f);
    }
  }

 protected:
  morvane::testing::TempRoot root_;
  std::ostringstream logs_;
  Runtime rt_;
  // The node's services as the routes see them.
  routes::Deps deps_;

 private:
  routes::Deps start_node() {
    set_log_outputs({std::make_shared<spdlog::sinks::ostream_sink_mt>(logs_)}, default_log_filter());
    std::filesystem::create_directories(root_.layout().data_dir());
    std::filesystem::create_directories(root_.layout().identity_dir());
    auto state = std::make_shared<AppState>(rt_.io().get_executor(), NodeIdentity("node-a", NodeId{}),
                                            root_.layout(), Config{}, 7474, morvane::testing::real_env(),
                                            morvane::testing::test_node_runtime());
    auto quota = std::make_shared<core::QuotaDb>(core::open_quota_db(root_.layout().quota_db_path()));
    quota->set_contributed_bytes(10ULL << 30);
    state->databases().install_quota(quota);
    state->databases().install_manifest(std::make_shared<core::Manifest>(
        core::open_manifest(root_.layout().manifest_db_path(),
                            std::string_view(std::string(64, 'a')))));
    state->peers().restore({"192.0.2.1:7474", "192.0.2.2:7474"}, {});
    return routes_deps(state);
  }
};

}  // namespace morvane::daemon::testing
