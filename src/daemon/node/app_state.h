// The daemon's one shared state, built once at start-up and held by shared
// reference by the API router, the peer listeners and every task.
//
// Guards: values that tasks and handlers share sit behind Guarded (mutex) or
// SharedGuarded (read-write lock), reached through a plain function so no lock
// is held across a co_await. The two databases do blocking SQLite work: reach
// them with `with_manifest` / `with_quota`, which run the function on the
// blocking pool under the database's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/api/records.h"
#include "core/bytes.h"
#include "daemon/config/config.h"
#include "daemon/node/identity.h"
#include "daemon/runtime/runtime.h"

namespace morvane::core {
class Manifest;
class QuotaDb;
}  // namespace morvane::core

namespace morvane::daemon {

// ---- Placeholders for types owned by the peer-networking subsystem. ----
// They give AppState its final shape now; their owners replace them with the
// real records (same names) when that subsystem lands.
struct RoutingEntry {
  NodeId id{};
  std::string addr;
};
struct RoutingTable {
  explicit RoutingTable(NodeId own) : own_id(own), buckets(256) {}
  NodeId own_id;
  std::vector<std::vector<RoutingEntry>> buckets;
};
struct CircuitEntry {};
struct DhtStore {};
// ---- end of placeholders ----

struct AppState {
  AppState(asio::any_io_executor ex, NodeId own_id);
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  std::string peer_id;
  std::string api_token;     // zeroed on destruction
  std::string manifest_key;  // zeroed on destruction
  std::chrono::steady_clock::time_point started_at;
  Notify sync_notify;
  SharedGuarded<std::vector<std::string>> peers;
  Guarded<std::shared_ptr<core::Manifest>> manifest;  // replaced by the restore route
  Guarded<std::shared_ptr<core::QuotaDb>> quota;
  SharedGuarded<Config> config;
  Guarded<std::optional<core::SecretKey>> session_key;
  Guarded<std::optional<OneShotSender>> shutdown_tx;
  SharedGuarded<std::vector<core::api::DiscoveredPeer>> discovered;
  std::atomic<size_t> relay_active{0};
  Guarded<int64_t> last_gc{0};
  SharedGuarded<RoutingTable> routing;
  Guarded<std::map<std::string, CircuitEntry>> circuits;
  SharedGuarded<std::map<std::string, std::string>> peer_addrs;
  SharedGuarded<std::optional<std::string>> external_addr;
  Guarded<DhtStore> dht;
  uint16_t p2p_port = 7474;

  // Runs f(Manifest&) on the blocking pool under the manifest lock. Pass a
  // named function object when it captures anything (see run_blocking).
  template <class F>
  auto with_manifest(F&& f) -> awaitable<std::invoke_result_t<std::decay_t<F>&, core::Manifest&>> {
    auto job = [this, f = std::decay_t<F>(std::forward<F>(f))]() mutable {
      return manifest.with([&](std::shared_ptr<core::Manifest>& m) { return f(*m); });
    };
    co_return co_await run_blocking(std::move(job));
  }
  // Runs f(QuotaDb&) on the blocking pool under the quota lock.
  template <class F>
  auto with_quota(F&& f) -> awaitable<std::invoke_result_t<std::decay_t<F>&, core::QuotaDb&>> {
    auto job = [this, f = std::decay_t<F>(std::forward<F>(f))]() mutable {
      return quota.with([&](std::shared_ptr<core::QuotaDb>& q) { return f(*q); });
    };
    co_return co_await run_blocking(std::move(job));
  }

  // Session key: replaced or cleared with the old bytes zeroed; callers get a
  // copy that zeroes itself when dropped.
  void set_session_key(const core::Key& key);
  void clear_session_key();
  std::optional<core::SecretKey> session_key_copy();

  // Takes the shutdown sender out and fires it; false when it was gone.
  bool fire_shutdown();

  // Whole seconds since start-up.
  uint64_t uptime_secs() const;
};

}  // namespace morvane::daemon
