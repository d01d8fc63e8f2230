// morvane-daemon: start-up sequence, then the local API until /shutdown.
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>

#include "core/allocator.h"
#include "core/db/manifest.h"
#include "core/db/quota_db.h"
#include "core/error.h"
#include "core/paths.h"
#include "daemon/api/http_server.h"
#include "daemon/node/app_state.h"
#include "daemon/config/args.h"
#include "daemon/node/automount.h"
#include "daemon/config/config.h"
#include "daemon/node/helpers.h"
#include "daemon/node/identity.h"
#include "daemon/logging/logging.h"
#include "daemon/routes/router.h"
#include "daemon/runtime/runtime.h"
#include "daemon/node/startup_hooks.h"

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
      log->error("Task {} ended with an error: {}", name, ex.what());
    } catch (...) {
      log->error("Task {} ended with an error", name);
    }
  };
}

// Returns the process exit status: 0 after an orderly shutdown, or the
// command-line parser's status. Fatal steps throw with their context line.
awaitable<int> run_daemon(int argc, const char* const* argv) {
  // 1. Directories.
  for (const auto& dir : core::node_dirs()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      std::fprintf(stderr, "Warning: could not create directory %s: %s\n", dir.c_str(),
                   ec.message().c_str());
    }
  }
  // 2. Logging.
  init_logging();
  auto log = logger(kTargetDaemon);
  // 3. Command line.
  auto parsed = parse_args(argc, argv);
  if (auto* status = std::get_if<int>(&parsed)) co_return *status;
  const Args args = std::get<Args>(parsed);
  // 4. Configuration.
  Config config = load_config();
  // 5. Peer id.
  const std::string peer_id = resolve_peer_id(config);
  // 6.
  log->info("Starting morvane-daemon | PeerID: {} | P2P: {} | API: {}", peer_id, args.listen,
            args.api);
  // 7. Manifest key and manifest.
  std::string manifest_key =
      derive_manifest_key(peer_id, config.crypto.effective_manifest_key_context());
  auto manifest = core::with_context("Opening manifest.db", [&] {
    return std::make_shared<core::Manifest>(
        core::open_manifest(core::manifest_db_path(), std::string_view(manifest_key)));
  });
  // 8. Quota database.
  auto quota = core::with_context("Opening quota.db", [&] {
    return std::make_shared<core::QuotaDb>(core::open_quota_db(core::quota_db_path()));
  });
  // 9. Contributed space (saturating: a huge contributed_gb means "all of it").
  try {
    uint64_t gb = config.storage.contributed_gb;
    uint64_t bytes = gb > (UINT64_MAX >> 30) ? UINT64_MAX : gb << 30;
    quota->set_contributed_bytes(bytes);
  } catch (const std::exception&) {
    // dropped: the recorded contribution stays as it was
  }
  // 10. API token.
  std::string api_token = load_or_create_api_token();
  log->info("API token path: {}", (core::identity_dir() / "api_token").string());
  // 11. P2P address and peer port.
  const std::string p2p_addr = p2p_address(args.listen, config);
  const uint16_t p2p_port = peer_port_of(p2p_addr);
  // 12. Known peers.
  std::vector<core::PeerRecord> rows;
  try {
    rows = quota->list_peers();
  } catch (const std::exception&) {
    rows.clear();  // dropped: start with no peers
  }
  std::vector<std::string> peers;
  for (const auto& r : rows) peers.push_back(r.addr);
  if (!peers.empty()) {
    log->info("Restored {} peer(s) from quota DB: {}", peers.size(), quoted_list(peers));
  }
  // 13. Peer address map.
  auto peer_addrs = build_peer_addr_map(rows);

  // 14. Shutdown channel and the shared state.
  auto ex = co_await asio::this_coro::executor;
  auto [shutdown_tx, shutdown_rx] = make_oneshot(ex);
  auto state = std::make_shared<AppState>(ex, node_id_for(peer_id));
  state->peer_id = peer_id;
  state->api_token = api_token;
  state->manifest_key = manifest_key;
  core::secure_zero(manifest_key);
  core::secure_zero(api_token);
  state->peers.write([&](auto& v) { v = peers; });
  state->manifest.with([&](auto& m) { m = std::move(manifest); });
  state->quota.with([&](auto& q) { q = std::move(quota); });
  state->config.write([&](Config& c) { c = config; });
  state->shutdown_tx.with([&](auto& slot) { slot = std::move(shutdown_tx); });
  state->peer_addrs.write([&](auto& m) { m = std::move(peer_addrs); });
  state->p2p_port = p2p_port;

  // 15. Peer listener.
  try {
    co_await start_p2p_listener(p2p_addr, state);
  } catch (...) {
    core::throw_context(fmt::format("Starting P2P listener on {}", p2p_addr));
  }
  // 16. IPv6 listener.
  if (config.node.listen_addr_v6) {
    const std::string& v6 = *config.node.listen_addr_v6;
    try {
      co_await start_p2p_listener(v6, state);
    } catch (const std::exception& e) {
      log->warn("IPv6 listener on {} failed: {}", v6, e.what());
    }
  }
  // 17. Tasks, not awaited.
  asio::co_spawn(ex, bootstrap_kademlia(state), log_task_end(log, "bootstrap_kademlia"));
  for (const auto& relay : config.relay.circuit_addrs) {
    asio::co_spawn(ex, run_circuit_registration(relay, state),
                   log_task_end(log, "run_circuit_registration"));
  }
  asio::co_spawn(ex, announce_self(state), log_task_end(log, "announce_self"));
  asio::co_spawn(ex, expire_dht_values(state), log_task_end(log, "expire_dht_values"));
  // An exception leaving a pool thread would end the process.
  asio::post(blocking_executor(), [state, log] {
    try {
      probe_stun_task(state);
    } catch (const std::exception& e) {
      log->error("Task probe_stun_task ended with an error: {}", e.what());
    } catch (...) {
      log->error("Task probe_stun_task ended with an error");
    }
  });
  // 18. Local-network discovery.
  start_discovery(peer_id, p2p_port, state, config.discovery.scan_mode, config.discovery.auto_add);
  // 19. Background cycle, with the interval as read now.
  asio::co_spawn(ex, run_background_loop(config.network.check_interval_secs, state),
                 log_task_end(log, "run_background_loop"));

  // 20. Router.
  auto router = build_router(state);
  // 21. API bind, on the --api address only.
  api::HttpServer server(ex, router);
  try {
    server.bind(args.api);
  } catch (...) {
    core::throw_context(fmt::format("Binding API on {}", args.api));
  }
  // 22.
  const std::string started = fmt::format("Daemon started. API: http://{} | P2P: {}", args.api, p2p_addr);
  log->info("{}", started);
  std::fputs((started + "\n").c_str(), stdout);
  std::fflush(stdout);
  // 23. Automatic start of the mount program.
  const std::string mountpoint = config.mount.mountpoint;
  asio::co_spawn(ex, run_autostart(mountpoint, state->api_token, state),
                 log_task_end(log, "run_autostart"));
  // 24. Serve until the shutdown signal fires.
  auto trigger = server.shutdown_trigger();
  auto wait_shutdown = [](OneShotReceiver rx, std::function<void()> fire) -> awaitable<void> {
    co_await rx.wait();
    fire();
  };
  asio::co_spawn(ex, wait_shutdown(std::move(shutdown_rx), std::move(trigger)), asio::detached);
  try {
    co_await server.serve();
  } catch (...) {
    core::throw_context("Serving API");
  }
  co_return 0;
}

}  // namespace
}  // namespace morvane::daemon

int main(int argc, char** argv) {
  using namespace morvane;
  // Keep chunk buffers in the heap: fresh 4 MiB mappings fault on every page (~19x slower on VMs).
  core::tune_allocator_for_large_buffers();
  int status = 1;
  std::unique_ptr<daemon::Runtime> rt;
  try {
    rt = std::make_unique<daemon::Runtime>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 1;
  }
  try {
    status = rt->block_on(daemon::run_daemon(argc, argv));
  } catch (const std::exception& e) {
    std::fputs(core::format_error_report(e).c_str(), stderr);
    status = 1;
  }
  // Work still on the blocking pool gets a moment; a job that never returns
  // must not keep the process alive after an orderly shutdown.
  bool drained = rt->shutdown_blocking(2000);
  daemon::shutdown_logging();
  std::fflush(stdout);
  std::fflush(stderr);
  if (!drained) ::_exit(status);
  return status;
}
