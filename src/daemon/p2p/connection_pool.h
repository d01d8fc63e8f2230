// Connections to peers kept open between shard exchanges, so that a pass
// over many shards opens a few connections per peer rather than one per
// shard (each closed one sits in TIME_WAIT on this machine for a minute, and
// a busy node ran out of local ports that way).
//
// A peer's connection handler serves one request after another on a
// connection until it stays idle for its own bound, so a kept connection
// simply carries the next request. Per peer address, at most kBusyPerPeer
// exchanges run at once (a caller waits for a place); a connection whose
// exchange ended is kept for the next: the newest kIdlePerPeer of them for
// `idle` at most, the others for kSurplusIdle (an idle one still holds one
// of the peer's connection permits, and a burst of transfers comes in waves:
// closing the surplus at once opened the next wave's connections anew). A
// timer closes kept connections when their idle time ends, so a node with
// nothing to exchange holds no socket.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "daemon/p2p/transport.h"

namespace morvane::daemon::p2p {

class ConnectionPool {
 public:
  // Half of what a peer admits from one address: the rest is for closes
  // still under way and the node's plain requests.
  static constexpr size_t kBusyPerPeer = 16;
  static constexpr size_t kIdlePerPeer = 4;
  static constexpr Duration kSurplusIdle = std::chrono::seconds(3);

  ConnectionPool(Clock& clock, Duration idle);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  struct Entry;

  // One place for an exchange with one peer; given back when dropped.
  class Lease {
   public:
    Lease(Lease&& o) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    // A kept connection to this peer, or null: the caller opens one.
    StreamPtr take_idle();
    // The exchange ended cleanly: the stream may carry the next one.
    void give_back(StreamPtr stream);
    // The peer closed a kept connection (it restarted, or its idle bound
    // ran out first): the others kept for it are likely gone too.
    void drop_idle();

   private:
    friend class ConnectionPool;
    Lease(ConnectionPool* pool, std::shared_ptr<Entry> entry) : pool_(pool), entry_(std::move(entry)) {}
    ConnectionPool* pool_;
    std::shared_ptr<Entry> entry_;
  };

  // Waits for a place for an exchange with `addr`.
  awaitable<Lease> acquire(const std::string& addr);

  // Kept connections, over all peers (tests, status).
  size_t idle_count() const;
  // Closes every kept connection.
  void close_idle();

 private:
  struct Sweep;
  // Closes kept connections past their idle bound. Caller holds m_.
  void expire_locked(Clock::TimePoint now);
  // When the next kept connection's idle time ends; none when none is
  // kept. Caller holds m_.
  std::optional<Clock::TimePoint> next_expiry_locked() const;
  // Closes kept connections as their idle time ends, until none is kept.
  static awaitable<void> sweep_idle(std::shared_ptr<Sweep> sweep);

  Clock& clock_;
  const Duration idle_;
  mutable std::mutex m_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;
  bool sweeping_ = false;  // a sweep task runs; guarded by m_
  std::shared_ptr<Sweep> sweep_;
};

}  // namespace morvane::daemon::p2p
