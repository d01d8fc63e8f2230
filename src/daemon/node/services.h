// The small services AppState holds: each owns one concern's state behind its
// own guard and is reached only through its methods.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "daemon/config/config.h"
#include "daemon/maintenance/prune_schedule.h"
#include "daemon/maintenance/replication_state.h"
#include "daemon/node/identity.h"
#include "daemon/runtime/runtime.h"

namespace morvane::daemon {

// Errors of the node's services.
class ServiceError : public core::Error {
 public:
  using core::Error::Error;
  // A database reached before start-up opened it (or after it was closed).
  static ServiceError database_not_open(std::string_view name) {
    return ServiceError("Database not open: " + std::string(name));
  }
  // A service slot reached before the Node installed its service.
  static ServiceError not_started(std::string_view name) {
    return ServiceError("Service not started: " + std::string(name));
  }
};

// Who this node is. Fixed at start-up; the two secrets are zeroed when the
// identity goes away.
struct NodeIdentity {
  NodeIdentity() = default;
  NodeIdentity(std::string peer_id, NodeId node_id, std::string api_token = {},
                std::string manifest_key = {})
      : peer_id(std::move(peer_id)), node_id(node_id), api_token(std::move(api_token)),
        manifest_key(std::move(manifest_key)) {}
  NodeIdentity(NodeIdentity&& o) noexcept = default;
  NodeIdentity& operator=(NodeIdentity&&) = delete;
  NodeIdentity(const NodeIdentity&) = delete;
  ~NodeIdentity() {
    core::secure_zero(api_token);
    core::secure_zero(manifest_key);
  }

  std::string peer_id;
  NodeId node_id{};
  std::string api_token;
  std::string manifest_key;
};

// The session key the owner hands over: held in memory only, its bytes zeroed
// in place whenever it is replaced or cleared.
class SessionKeys {
 public:
  SessionKeys() = default;
  ~SessionKeys() { clear(); }
  SessionKeys(const SessionKeys&) = delete;
  SessionKeys& operator=(const SessionKeys&) = delete;

  // Both drop a clearing that waits (clear_when_stored).
  void set(const core::Key& key);
  void clear();
  // A copy that zeroes itself when dropped; nothing when no key is held.
  std::optional<core::SecretKey> copy() const;

  // The key is to go once the files queued through the mount are stored:
  // whoever empties the queue calls clear_if_pending(). Nothing when no key
  // is held.
  void clear_when_stored();
  // Whether a held key waits for the queue to empty before it goes.
  bool clear_pending() const;
  // Clears the key when a clearing waits; true when it did.
  bool clear_if_pending();

 private:
  friend struct SessionKeysTestPeer;
  struct Slot {
    core::Key bytes{};
    bool held = false;
    bool clear_when_stored = false;
  };
  mutable Guarded<Slot> slot_;
};

// The one-shot shutdown signal: the Node installs the sender, POST /shutdown
// fires it.
class ShutdownSignal {
 public:
  void install(OneShotSender sender);
  // Takes the sender out and fires it; false when it was gone.
  bool fire();

 private:
  Guarded<std::optional<OneShotSender>> sender_;
};

// Runs one job at a time (the synchronisation pass). A request made while a
// run is under way is served by one more run that starts when it ends,
// shared by every request made meanwhile. Runs are tasks of their own: a
// requester that stops waiting never cuts one short.
class SerialRuns {
 public:
  using Job = std::function<awaitable<void>()>;
  // Fires once a run that started after this call has ended. The job given
  // by the latest request is the one the next run runs; it must not throw.
  OneShotReceiver request(asio::any_io_executor ex, Job job);

 private:
  awaitable<void> drive(Job job);

  struct Queue {
    bool running = false;
    std::vector<OneShotSender> waiting;
    Job next;
  };
  Guarded<Queue> queue_;
};

// What the background work keeps between passes (not across restarts).
//
// The rotating integrity check: each pass checks the stored files after the
// last one the previous pass checked (by path, starting over after the
// last), up to a budget of shards and one of bytes, so a pass costs the same
// at any size of store and of file, and every shard is checked once per
// round. A file larger than a pass's bytes is checked a share of its chunks
// a pass. A restart starts a new round.
//
// The rotating rebalance: each pass looks at the next share of the shards
// kept here (in the order they were recorded, starting over after the
// last), at most a budget of them, and moves the parity shards among them
// that a peer may take; a round covers every shard kept here.
//
// The inbox turn: queued files are distributed by one task at a time (a
// pass, or the cycle as files arrive), never twice over.
class MaintenanceState {
 public:
  // Shards a pass checks at most (a file is never split; a pass checks at
  // least one file): `check_budget_shards` of the network section.
  static constexpr size_t kDefaultCheckBudget = kDefaultCheckBudgetShards;

  size_t check_budget() const { return budget_.load(); }
  void set_check_budget(size_t shards) { budget_.store(shards > 0 ? shards : 1); }
  // Bytes a pass's checks may read at most, here and at the holders
  // together (a pass checks at least one chunk): `check_budget_mib` of the
  // network section.
  static constexpr uint64_t kDefaultCheckBudgetBytes = kDefaultCheckBudgetMib << 20;
  uint64_t check_budget_bytes() const { return budget_bytes_.load(); }
  void set_check_budget_bytes(uint64_t bytes) { budget_bytes_.store(bytes > 0 ? bytes : 1); }
  // Where the previous pass stopped: the last path checked (empty: from the
  // first), and the chunk of it the next pass begins with (0: the file was
  // checked to its end).
  struct CheckCursor {
    std::string path;
    size_t next_chunk = 0;
  };
  CheckCursor check_cursor() {
    return cursor_.with([](CheckCursor& c) { return c; });
  }
  void set_check_cursor(std::string path, size_t next_chunk = 0) {
    cursor_.with([&](CheckCursor& c) {
      c = {std::move(path), next_chunk};
      return 0;
    });
  }

  // Shards kept here that a rebalance pass looks at, at most.
  static constexpr size_t kDefaultRebalanceBudget = 4096;
  size_t rebalance_budget() const { return rebalance_budget_.load(); }
  void set_rebalance_budget(size_t shards) { rebalance_budget_.store(shards > 0 ? shards : 1); }
  // The last shard row the previous rebalance pass looked at; 0: none.
  int64_t rebalance_cursor() const { return rebalance_cursor_.load(); }
  void set_rebalance_cursor(int64_t row) { rebalance_cursor_.store(row); }

  // True when the caller may distribute the inbox now; end_inbox() after.
  bool try_begin_inbox() { return !inbox_busy_.exchange(true); }
  void end_inbox() { inbox_busy_.store(false); }
  // Why queued files could not be stored at the last distribution (its
  // last failure); none once one stored all it tried, or before any.
  std::optional<std::string> inbox_blocked() {
    return inbox_blocked_.with([](std::optional<std::string>& w) { return w; });
  }
  void set_inbox_blocked(std::optional<std::string> why) {
    inbox_blocked_.with([&why](std::optional<std::string>& w) {
      w = std::move(why);
      return 0;
    });
  }

  // When each peer is pruned next.
  maintenance::PruneSchedule& prune_schedule() { return prune_schedule_; }

  // Peers that closed the connection on a snapshot's changes (a build that
  // does not know them): they are sent whole snapshots until a restart.
  bool takes_snapshot_changes(const std::string& peer) {
    return no_changes_.with([&peer](std::set<std::string>& s) { return !s.contains(peer); });
  }
  void snapshot_changes_unknown(const std::string& peer) {
    no_changes_.with([&peer](std::set<std::string>& s) { return s.insert(peer).second; });
  }
  // How fast a snapshot's changes go to a peer while files arrive (see
  // maintenance::ChangesPace); tests set their own.
  maintenance::ChangesPace changes_pace() const {
    return changes_pace_.with([](const maintenance::ChangesPace& p) { return p; });
  }
  void set_changes_pace(maintenance::ChangesPace pace) {
    changes_pace_.with([&pace](maintenance::ChangesPace& p) {
      p = pace;
      return 0;
    });
  }
  // Whether the file at `path` reads back, as its latest check found; true
  // when that changed it (the change is what the log tells, once). Files
  // never found unreadable are not kept.
  bool note_readable(const std::string& path, bool readable) {
    return unreadable_.with([&](std::set<std::string>& s) {
      if (readable) return s.erase(path) > 0;
      if (s.size() >= kUnreadableKept) return false;  // past the bound: no change told
      return s.insert(path).second;
    });
  }
  size_t unreadable_files() {
    return unreadable_.with([](std::set<std::string>& s) { return s.size(); });
  }
  // A check found a shard held here missing from this disk (a restore onto
  // a new machine, a lost disk): the shards held here are looked over once.
  void note_local_loss() { local_loss_.store(true); }
  bool take_local_loss() { return local_loss_.exchange(false); }
  // The peer machines the last placement stage saw.
  size_t placement_hosts() const { return placement_hosts_.load(); }
  void set_placement_hosts(size_t n) { placement_hosts_.store(n); }

 private:
  static constexpr size_t kUnreadableKept = 100000;
  std::atomic<size_t> budget_{kDefaultCheckBudget};
  std::atomic<uint64_t> budget_bytes_{kDefaultCheckBudgetBytes};
  Guarded<CheckCursor> cursor_;
  std::atomic<size_t> rebalance_budget_{kDefaultRebalanceBudget};
  std::atomic<int64_t> rebalance_cursor_{0};
  std::atomic<bool> inbox_busy_{false};
  Guarded<std::optional<std::string>> inbox_blocked_;
  maintenance::PruneSchedule prune_schedule_;
  Guarded<std::set<std::string>> no_changes_;
  mutable Guarded<maintenance::ChangesPace> changes_pace_;
  Guarded<std::set<std::string>> unreadable_;
  std::atomic<bool> local_loss_{false};
  std::atomic<size_t> placement_hosts_{0};
};

// The configuration as loaded at start-up, behind a read-write lock.
class ConfigStore {
 public:
  explicit ConfigStore(Config config) : config_(std::move(config)) {}
  Config snapshot() const { return config_.copy(); }
  template <class F>
  auto read(F&& f) const {
    return config_.read(std::forward<F>(f));
  }
  template <class F>
  auto update(F&& f) {
    return config_.write(std::forward<F>(f));
  }

 private:
  SharedGuarded<Config> config_;
};

// The live peer list (peer addresses, in order) and the peer-id-to-address map.
class PeerDirectory {
 public:
  // Replaces both, as restored from the quota database at start-up.
  void restore(std::vector<std::string> live, std::map<std::string, std::string> addr_by_id);
  std::vector<std::string> list() const;
  size_t count() const;
  std::optional<std::string> addr_of(std::string_view peer_id) const;
  // Remembers where a peer id was found (a download's holder look-up).
  void remember_addr(std::string_view peer_id, std::string addr);

  // Whether the live list holds exactly this address.
  bool contains(std::string_view addr) const;
  enum class AddOutcome { AlreadyListed, Added, Full, HostFull };
  // Appends the address unless it is listed already; a new one is refused
  // once the list holds `cap` addresses or more, or `host_cap` addresses or
  // more on its host (the text before its last ':').
  AddOutcome add(const std::string& addr, size_t cap, size_t host_cap = SIZE_MAX);
  // Removes every entry equal to the address (a second address too);
  // returns how many live entries went.
  size_t remove(std::string_view addr);

  // A listed peer speaking from a second address: known as a sender there,
  // but neither listed nor counted again (it is one peer). At most `cap`.
  void add_second_address(const std::string& addr, size_t cap);
  // The live list and the second addresses: whom peer requests are taken from.
  std::vector<std::string> senders() const;

 private:
  struct Book {
    std::vector<std::string> live;
    std::vector<std::string> second;
    std::map<std::string, std::string, std::less<>> addr_by_id;
  };
  SharedGuarded<Book> book_;
};

// A place for one subsystem's service (routing table, value store, circuits,
// discovery...). The Node installs it during start-up, before the state is
// shared, and never replaces it; reaching it before then is an error.
template <class T>
class ServiceSlot {
 public:
  explicit ServiceSlot(const char* name) : name_(name) {}
  void install(std::shared_ptr<T> service) {
    if (service_) throw std::logic_error(std::string("service installed twice: ") + name_);
    service_ = std::move(service);
  }
  bool installed() const { return service_ != nullptr; }
  T& get() const {
    if (!service_) throw ServiceError::not_started(name_);
    return *service_;
  }

 private:
  const char* name_;
  std::shared_ptr<T> service_;
};

}  // namespace morvane::daemon
