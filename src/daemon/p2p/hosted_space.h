// The bytes this node hosts for other nodes, held against what it
// contributes. Peers store shards on their own initiative, so without a bound
// one peer could fill the disk the owner's own manifest, cache and uploads
// live on.
//
// The figure is a measure of the shard store (every shard file that is not
// one of the node's own) plus what was accepted since. Deletions are not
// followed one by one: they make the figure stale high, which only ever
// refuses early, so a store that would be refused on a figure older than
// the refresh bound measures again first, and deleting paths drop it.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace morvane::daemon::p2p {

class HostedSpace {
 public:
  using Clock = std::chrono::steady_clock;
  explicit HostedSpace(Clock::duration refresh = std::chrono::seconds(2)) : refresh_(refresh) {}

  enum class Verdict { Taken, Refused, Measure };
  // Takes `grow` bytes (negative for a shard replaced by a smaller one)
  // against `limit`; Measure: no figure good enough to decide is known, call
  // measured() and ask again.
  Verdict take(int64_t grow, uint64_t limit);
  // The store's files took their bytes (ok) or were not written (!ok).
  void settle(int64_t grow, bool ok);
  // A fresh measure of the bytes hosted for others on disk.
  void measured(uint64_t bytes);
  // Hosted files were removed: the next decision measures first.
  void forget();

 private:
  const Clock::duration refresh_;
  std::mutex m_;
  std::optional<int64_t> figure_;
  Clock::time_point measured_at_{};
  int64_t in_flight_ = 0;  // taken, not yet settled
};

}  // namespace morvane::daemon::p2p
