// The bytes this node hosts for other nodes, held against what it
// contributes. Peers store shards on their own initiative, so without a bound
// one peer could fill the disk the owner's own manifest, cache and uploads
// live on.
//
// The figure is a measure of the shard store (every shard file that is not
// one of the node's own) plus what was accepted since. Deletions are not
// followed one by one: they leave the figure high, which can only refuse
// early, so a store that would be refused measures again first when the
// figure is older than the refresh bound or files were removed since.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "daemon/runtime/clock.h"

namespace morvane::daemon::p2p {

class HostedSpace {
 public:
  explicit HostedSpace(const Clock& clock, Clock::Duration refresh = std::chrono::seconds(2))
      : clock_(clock), refresh_(refresh) {}

  enum class Verdict { Taken, Refused, Measure };
  // Takes `grow` bytes (negative for a shard replaced by a smaller one)
  // against `limit`; Measure: no figure good enough to decide is known, call
  // measured() and ask again.
  Verdict take(int64_t grow, uint64_t limit);
  // The store's files took their bytes (ok) or were not written (!ok).
  void settle(int64_t grow, bool ok);
  // A fresh measure of the bytes hosted for others on disk.
  void measured(uint64_t bytes);
  // Hosted files were removed: a store the figure would refuse measures
  // first.
  void forget();
  // The bytes now counted as hosted (0 before the first measure): what a
  // refusal names.
  uint64_t figure();

 private:
  const Clock& clock_;
  const Clock::Duration refresh_;
  std::mutex m_;
  std::optional<int64_t> figure_;
  Clock::TimePoint measured_at_{};
  int64_t in_flight_ = 0;  // taken, not yet settled
};

}  // namespace morvane::daemon::p2p
