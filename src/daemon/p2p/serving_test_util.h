// Test fixture of the serving side: daemons (their shared state and a peer
// listener) on the simulated network and plain client connections to them.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon/logging/log_capture.h"
#include "daemon/node/app_state.h"
#include "daemon/node/wiring.h"
#include "daemon/p2p/listener.h"
#include "daemon/p2p/circuits.h"
#include "daemon/p2p/p2p_test_util.h"
#include "daemon/p2p/peer_services.h"
#include "daemon/p2p/sim_network.h"
#include "testing/real_env.h"
#include "testing/node_runtime.h"

namespace morvane::daemon::p2p::testing {

using namespace std::chrono_literals;

class ServingTest : public ::testing::Test {
 protected:
  ServingTest() : sim_(io_.get_executor(), real_clock()) {
    timings_.connect = 200ms;
    timings_.handshake_reply = 500ms;
    timings_.reply_base = 500ms;
    timings_.per_mib = 10ms;
    timings_.connection_idle = 5s;
    timings_.circuit_wait = 5s;
  }

  // A daemon at "ip:7474" with `peers` as its live list.
  std::shared_ptr<AppState> start_node(const std::string& ip, std::vector<std::string> peers = {},
                                       const std::function<void(Config&)>& configure = {},
                                       std::optional<PeerTimings> timings = {}) {
    Config config;
    if (configure) configure(config);
    auto state = std::make_shared<AppState>(io_.get_executor(), NodeIdentity("ffff0000ffff0000", NodeId{}),
                                            core::env::NodeLayout::under("/nonexistent"), config, 7474,
                                            morvane::testing::real_env(), morvane::testing::test_node_runtime());
    install_peer_services(*state, sim_.host(ip), timings.value_or(timings_));
    state->peers().restore(std::move(peers), {});
    run_io(io_, start_p2p_listener(ip + ":7474", state));
    return state;
  }

  StreamPtr dial(const std::string& from_ip, const std::string& to) {
    return run_io(io_, sim_.host(from_ip)->connect(to, 1s));
  }

  void send(const StreamPtr& s, core::P2pMessage m) {
    run_io(io_, [](StreamPtr s, core::P2pMessage m) -> awaitable<void> {
      co_await write_message(*s, m);
    }(s, std::move(m)));
  }
  core::P2pMessage receive(const StreamPtr& s, Duration within = 2s) {
    return run_io(io_, [](StreamPtr s, Duration within) -> awaitable<core::P2pMessage> {
      co_return co_await read_message(*s, FrameRead{kMaxFrameBody, std::nullopt, within});
    }(s, within));
  }
  core::P2pMessage ask(const StreamPtr& s, core::P2pMessage m) {
    send(s, std::move(m));
    return receive(s);
  }

  // True when the other side ends the stream (in order or by a reset)
  // within `within`; false when it stays open that long.
  bool closed_within(const StreamPtr& s, Duration within) {
    return run_io(io_, [](StreamPtr s, Duration within) -> awaitable<bool> {
      uint8_t byte = 0;
      try {
        const size_t n = co_await run_until(s->clock(), s->read_some(std::span(&byte, 1)),
                                            s->clock().now() + within);
        co_return n == 0;
      } catch (const IoError& e) {
        co_return e.kind() != IoErrorKind::TimedOut;
      }
    }(s, within));
  }

  // Lets the network and the daemons run for `d`.
  void run_for(Duration d) {
    run_io(io_, [](Duration d) -> awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, d);
      co_await timer.async_wait(asio::use_awaitable);
    }(d));
  }

  static Circuits& circuits(const std::shared_ptr<AppState>& s) { return s->circuits.get(); }

  asio::io_context io_;
  SimNetwork sim_;
  PeerTimings timings_;
};

}  // namespace morvane::daemon::p2p::testing
