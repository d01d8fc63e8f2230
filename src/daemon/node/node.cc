#include "daemon/node/node.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>

#include "core/db/manifest.h"
#include "core/check.h"
#include "core/error.h"
#include "core/paths.h"
#include "daemon/api/http_server.h"
#include "daemon/discovery/discovery.h"
#include "daemon/discovery/local_discovery.h"
#include "daemon/discovery/stun.h"
#include "daemon/logging/logging.h"
#include "daemon/maintenance/background.h"
#include "daemon/node/app_state.h"
#include "daemon/node/automount.h"
#include "daemon/p2p/peer_address.h"
#include "daemon/node/identity.h"
#include "daemon/node/wiring.h"
#include "daemon/p2p/bootstrap.h"
#include "daemon/p2p/circuit_client.h"
#include "daemon/p2p/listener.h"
#include "daemon/p2p/peer_services.h"
#include "daemon/runtime/memory_release.h"
#include "daemon/p2p/tcp_transport.h"
#include "daemon/pipeline/pipeline.h"
#include "daemon/routes/route_table.h"
#include "daemon/runtime/sockets.h"

namespace morvane::daemon {
namespace {

std::string quoted_list(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + v[i] + "\"";
  }
  return out + "]";
}

// Completion handler for a detached task: an error that ends the task is
// logged instead of vanishing.
auto log_task_end(std::shared_ptr<spdlog::logger> log, const char* name) {
  return [log = std::move(log), name](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log->error("Task {} ended with an error: {}", name, error_text(ex));
    } catch (...) {
      log->error("Task {} ended with an error", name);
    }
  };
}

}  // namespace

Node::Node(core::env::Env& env, core::env::NodeLayout layout, NodeRuntime runtime,
           std::shared_ptr<p2p::Transport> transport)
    : env_(env), layout_(std::move(layout)), runtime_(std::move(runtime)), transport_(std::move(transport)) {}

Node::~Node() {
  core::secure_zero(manifest_key_);
  core::secure_zero(api_token_);
}

awaitable<int> Node::run(int argc, const char* const* argv) {
  create_directories();
  start_logging();
  // 3. Command line.
  auto parsed = parse_args(argc, argv);
  if (auto* status = std::get_if<int>(&parsed)) co_return *status;
  args_ = std::get<Args>(parsed);
  // Before any store is opened: a second daemon of the node stops here, and
  // the client finds this one (and only this one) through the file.
  pid_file_.emplace(core::DaemonPidFile::acquire(layout_.daemon_pid_path()));
  load_configuration();
  settle_peer_id();
  // 6.
  log_->info("Starting morvane-daemon | PeerID: {} | P2P: {} | API: {}", peer_id_, args_.listen,
             args_.api);
  open_databases();
  clear_unreferenced_staging();
  record_contributed_space();
  load_api_token();
  restore_known_peers();
  auto ex = co_await asio::this_coro::executor;
  build_state(ex);
  co_await start_peer_listeners();
  spawn_tasks(ex);
  bind_api(ex);
  start_autostart(ex);
  co_await serve(ex);
  co_return 0;
}

bool Node::finish(std::chrono::milliseconds bound) {
  if (!state_) return true;  // databases opened only: they close with the node
  if (state_->discovery.installed()) state_->discovery.get().stop();
  return state_->databases().close(bound);
}

// 1. Directories; one that cannot be made is only a warning here.
void Node::create_directories() {
  for (const auto& dir : layout_.node_dirs()) {
    try {
      env_.create_dirs(dir);
    } catch (const std::system_error& e) {
      std::fprintf(stderr, "Warning: could not create directory %s: %s\n", dir.c_str(),
                   e.code().message().c_str());
    }
  }
}

// 2. Logging.
void Node::start_logging() {
  init_logging(layout_);
  log_ = logger(kTargetDaemon);
}

// 4. Configuration.
void Node::load_configuration() { config_ = load_config(env_, layout_); }

// 5. Peer id.
void Node::settle_peer_id() { peer_id_ = resolve_peer_id(env_, layout_, config_); }

// 7, 8. Manifest key and manifest, then the quota database.
void Node::open_databases() {
  manifest_key_ = derive_manifest_key(peer_id_, config_.crypto.effective_manifest_key_context());
  manifest_ = core::with_context("Opening manifest.db", [&] {
    return std::make_shared<core::Manifest>(
        core::open_manifest(env_, layout_.manifest_db_path(), std::string_view(manifest_key_)));
  });
  quota_ = core::with_context("Opening quota.db", [&] {
    return std::make_shared<core::QuotaDb>(core::open_quota_db(env_, layout_.quota_db_path()));
  });
}

// Staging files no row names: versions replaced before their upload, and
// what a queue request cut short by a stop left. No request runs yet.
void Node::clear_unreferenced_staging() {
  try {
    const size_t removed = pipeline::remove_unreferenced_staging(env_, layout_.inbox_dir(), *manifest_);
    if (removed > 0) log_->info("Inbox: removed {} staging file(s) no entry names", removed);
  } catch (const std::exception& e) {
    log_->warn("Inbox: failed to clear staging files no entry names: {}", e.what());
  }
}

// 9. Contributed space (saturating: a huge contributed_gb means "all of it").
void Node::record_contributed_space() {
  try {
    uint64_t gb = config_.storage.contributed_gb;
    uint64_t bytes = gb > (UINT64_MAX >> 30) ? UINT64_MAX : gb << 30;
    quota_->set_contributed_bytes(bytes);
  } catch (const std::exception&) {
    // dropped: the recorded contribution stays as it was
  }
}

// 10. API token.
void Node::load_api_token() {
  api_token_ = load_or_create_api_token(env_, layout_);
  log_->info("API token path: {}", layout_.api_token_path().string());
}

// 11 - 13. P2P address and peer port; the known peers from the quota database.
void Node::restore_known_peers() {
  p2p_addr_ = p2p_address(args_.listen, config_);
  p2p_port_ = peer_port_of(p2p_addr_);
  try {
    known_peers_ = quota_->list_peers();
  } catch (const std::exception&) {
    known_peers_.clear();  // dropped: start with no peers
  }
  std::vector<std::string> peers;
  for (const auto& r : known_peers_) peers.push_back(r.addr);
  if (!peers.empty()) {
    log_->info("Restored {} peer(s) from quota DB: {}", peers.size(), quoted_list(peers));
  }
}

// 14. Shutdown channel and the shared state with its services.
void Node::build_state(asio::any_io_executor ex) {
  auto [shutdown_tx, shutdown_rx] = make_oneshot(ex);
  NodeIdentity identity(peer_id_, node_id_for(peer_id_), api_token_, manifest_key_);
  core::secure_zero(manifest_key_);
  core::secure_zero(api_token_);
  state_ = std::make_shared<AppState>(ex, std::move(identity), layout_, config_, p2p_port_, env_, runtime_);
  state_->set_addresses(p2p_addr_, args_.api);
  std::vector<std::string> live;
  for (const auto& r : known_peers_) live.push_back(r.addr);
  state_->peers().restore(std::move(live), build_peer_addr_map(known_peers_));
  state_->databases().install_manifest(std::move(manifest_));
  state_->databases().install_quota(std::move(quota_));
  state_->shutdown().install(std::move(shutdown_tx));
  shutdown_rx_.emplace(std::move(shutdown_rx));
  // The peer network (TCP unless given another); the routing table under
  // the own node id.
  if (!transport_) transport_ = std::make_shared<p2p::TcpTransport>(ex, runtime_.clock, runtime_.blocking);
  install_services(*state_, transport_);
  // From here the state is shared with listeners, tasks and routes, which
  // take every service as present.
  MORVANE_CHECK(state_->services_installed(), "a service is missing when the shared state is handed out");
  serve_ = serve_deps(state_);
}

// 15, 16. Peer listeners: the main one must bind, the IPv6 one may fail.
awaitable<void> Node::start_peer_listeners() {
  try {
    co_await start_p2p_listener(p2p_addr_, serve_);
  } catch (...) {
    core::throw_context(fmt::format("Starting P2P listener on {}", p2p_addr_));
  }
  if (config_.node.listen_addr_v6) {
    const std::string& v6 = *config_.node.listen_addr_v6;
    try {
      co_await start_p2p_listener(v6, serve_);
    } catch (const std::exception& e) {
      log_->warn("IPv6 listener on {} failed: {}", v6, error_text(e));
    }
  }
}

// 17 - 19. Tasks, not awaited; discovery; the background cycle with the
// interval as read now.
void Node::spawn_tasks(asio::any_io_executor ex) {
  auto state = state_;
  auto log = log_;
  const p2p::TaskDeps peer_tasks = p2p_task_deps(state);
  asio::co_spawn(ex, bootstrap_kademlia(peer_tasks, p2p_addr_), log_task_end(log, "bootstrap_kademlia"));
  // Circuits are served like direct connections, outside the listener's permits.
  const p2p::ConnectionHandler serve = [deps = serve_](p2p::StreamPtr stream, std::string remote) {
    return p2p::handle_connection(std::move(stream), std::move(remote), deps);
  };
  for (const auto& relay : config_.relay.circuit_addrs) {
    asio::co_spawn(ex, run_circuit_registration(relay, peer_tasks, serve),
                   log_task_end(log, "run_circuit_registration"));
  }
  asio::co_spawn(ex, announce_self(peer_tasks), log_task_end(log, "announce_self"));
  asio::co_spawn(ex, expire_dht_values(peer_tasks), log_task_end(log, "expire_dht_values"));
  // An exception leaving a pool thread would end the process.
  asio::post(state->blocking(), [state, log] {
    try {
      probe_stun_task(discovery_deps(state));
    } catch (const std::exception& e) {
      log->error("Task probe_stun_task ended with an error: {}", error_text(e));
    } catch (...) {
      log->error("Task probe_stun_task ended with an error");
    }
  });
  start_discovery(ex, peer_id_, p2p_port_, discovery_deps(state), config_.discovery.scan_mode,
                  config_.discovery.auto_add);
  state->maintenance_state().set_check_budget(config_.network.check_budget_shards);
  const uint64_t budget_mib = std::min<uint64_t>(config_.network.check_budget_mib, UINT64_MAX >> 20);
  state->maintenance_state().set_check_budget_bytes(budget_mib << 20);
  asio::co_spawn(ex, run_background_loop(config_.network.check_interval_secs, maintenance_deps(state)),
                 log_task_end(log, "run_background_loop"));
  asio::co_spawn(ex, run_memory_release(runtime_.clock, runtime_.blocking, MemoryRelease{}),
                 log_task_end(log, "run_memory_release"));
}

// 20 - 22. Router, API bind on the --api address only, the start-up line.
void Node::bind_api(asio::any_io_executor ex) {
  server_ = std::make_unique<api::HttpServer>(ex, build_router(routes_deps(state_)));
  try {
    server_->bind(args_.api);
  } catch (...) {
    core::throw_context(fmt::format("Binding API on {}", args_.api));
  }
  const std::string started =
      fmt::format("Daemon started. API: http://{} | P2P: {}", args_.api, p2p_addr_);
  log_->info("{}", started);
  std::fputs((started + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// 23. Automatic start of the mount program.
void Node::start_autostart(asio::any_io_executor ex) {
  // Then the watch that keeps the mount served for the daemon's life.
  auto automount = [](std::string mountpoint, std::string token, AutostartDeps deps,
                      std::string api_url) -> awaitable<void> {
    co_await run_autostart(mountpoint, token, deps, api_url);
    co_await run_mount_watch(std::move(mountpoint), std::move(token), std::move(deps), std::move(api_url));
  };
  asio::co_spawn(ex, automount(config_.mount.mountpoint, state_->identity().api_token, autostart_deps(state_),
                               "http://" + args_.api),
                 log_task_end(log_, "run_autostart"));
}

// 24. Serve until the shutdown signal fires.
awaitable<void> Node::serve(asio::any_io_executor ex) {
  auto wait_shutdown = [](OneShotReceiver rx, std::function<void()> fire) -> awaitable<void> {
    co_await rx.wait();
    fire();
  };
  asio::co_spawn(ex, wait_shutdown(std::move(*shutdown_rx_), server_->shutdown_trigger()),
                 asio::detached);
  // A terminate or interrupt signal ends the node as /shutdown does, and the
  // log says why it ended.
  auto signals = std::make_shared<asio::signal_set>(ex, SIGTERM, SIGINT);
  signals->async_wait([this, signals, fire = server_->shutdown_trigger()](
                          const boost::system::error_code& ec, int sig) {
    if (ec) return;
    stop_signal_ = sig;
    log_->info("Received SIG{}: shutting down", sigabbrev_np(sig));
    fire();
  });
  try {
    co_await server_->serve();
  } catch (...) {
    core::throw_context("Serving API");
  }
  signals->cancel();
  server_.reset();
  log_->info("Daemon stopped");
}

}  // namespace morvane::daemon
