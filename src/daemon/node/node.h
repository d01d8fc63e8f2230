// The composition root of morvane-daemon: builds the node's services in
// start-up order, one step per function, then serves the local API until
// POST /shutdown.
//
// Start-up order (each step's log lines and failures are part of the
// daemon's behaviour):
//    1 node directories            8 quota database          15 peer listener
//    2 logging                     9 contributed space       16 IPv6 listener
//    3 command line               10 API token               17 tasks
//    4 configuration              11 peer address and port   18 local discovery
//    5 peer id                    12 known peers             19 background cycle
//    6 "Starting ..." line        13 peer address map        20 router, 21 API bind,
//    7 manifest                   14 the shared state        22 "Daemon started" line
//                                                            23 mount autostart, 24 serve
//
// Each subsystem's service is built and installed into its slot of the
// state in step 14, before the state is shared (node/wiring.h hands a
// subsystem the services it uses); the listeners and tasks of steps 15 - 19
// are declared in their subsystems' headers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/daemon_pid.h"
#include "core/db/quota_db.h"
#include "core/env/env.h"
#include "core/env/layout.h"
#include "daemon/config/args.h"
#include "daemon/config/config.h"
#include "daemon/runtime/runtime.h"

namespace spdlog {
class logger;
}

namespace morvane::core {
class Manifest;
}  // namespace morvane::core

namespace morvane::daemon {

class AppState;
namespace api {
class HttpServer;
}
namespace p2p {
class Transport;
struct ServeDeps;
}

class Node {
 public:
  // `env`: the node's way to the operating system; `layout`: where the node
  // keeps its files, read once by the caller; `runtime`: its clock and the
  // executors of its work; `transport`: its way to peers (none: TCP on the
  // executor that runs the node).
  Node(core::env::Env& env, core::env::NodeLayout layout, NodeRuntime runtime,
       std::shared_ptr<p2p::Transport> transport = nullptr);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Starts the node and serves until shutdown. Returns the exit status: 0
  // after an orderly shutdown, or the command-line parser's status. A fatal
  // step throws with its context line.
  awaitable<int> run(int argc, const char* const* argv);

  // The shared state, once step 14 built it.
  std::shared_ptr<AppState> state() const { return state_; }

  // The terminate or interrupt signal that ended serving, or 0.
  int stop_signal() const { return stop_signal_; }
  // Removes the pid file; called once the node has stopped.
  void release_pid_file() {
    if (pid_file_) pid_file_->release();
  }
  // Once the node's runtime has stopped, tells what the node runs beside it
  // to end: local discovery's loop on the blocking pool, and both databases,
  // closed with their logs folded into their files, and their threads
  // (Databases::close). False when a job still held a database after `bound`.
  bool finish(std::chrono::milliseconds bound);

 private:
  void create_directories();                       // 1
  void start_logging();                            // 2
  void load_configuration();                       // 4
  void settle_peer_id();                           // 5
  void open_databases();                           // 7, 8
  void clear_unreferenced_staging();
  void record_contributed_space();                 // 9
  void load_api_token();                           // 10
  void restore_known_peers();                      // 11 - 13
  void build_state(asio::any_io_executor ex);      // 14
  awaitable<void> start_peer_listeners();          // 15, 16
  void spawn_tasks(asio::any_io_executor ex);      // 17 - 19
  void bind_api(asio::any_io_executor ex);         // 20 - 22
  void start_autostart(asio::any_io_executor ex);  // 23
  awaitable<void> serve(asio::any_io_executor ex); // 24

  core::env::Env& env_;
  const core::env::NodeLayout layout_;
  const NodeRuntime runtime_;
  std::shared_ptr<p2p::Transport> transport_;
  std::shared_ptr<spdlog::logger> log_;
  Args args_;
  Config config_;
  std::string peer_id_;
  std::string manifest_key_;  // zeroed once handed to the state
  std::string api_token_;     // zeroed once handed to the state
  std::shared_ptr<core::Manifest> manifest_;
  std::shared_ptr<core::QuotaDb> quota_;
  std::string p2p_addr_;
  uint16_t p2p_port_ = 7474;
  std::vector<core::PeerRecord> known_peers_;
  std::shared_ptr<AppState> state_;
  // What the peer listeners and circuits serve with, built once over the state.
  std::shared_ptr<const p2p::ServeDeps> serve_;
  std::optional<OneShotReceiver> shutdown_rx_;
  std::unique_ptr<api::HttpServer> server_;
  std::optional<core::DaemonPidFile> pid_file_;
  int stop_signal_ = 0;
};

}  // namespace morvane::daemon
