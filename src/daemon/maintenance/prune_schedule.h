// When each peer is next told which of this node's shards to keep.
//
// A prune sends the whole list of what the peer keeps, so its cost grows with
// what the peer holds for this node. A peer is therefore pruned only when it
// may hold something to drop (a row that named it was removed or moved, a
// shard sent to it was not recorded there), when it was never pruned since
// start-up (a crash may have left anything), or when the daily sweep is due;
// and, for changes, not more often than `min_spacing`, so a store that keeps
// changing costs one list per peer per spacing, not one per pass.
//
// A peer due only because this run has not pruned it yet is told apart
// (take_due's `unseen`): the prune leaves it be when the manifest says it
// took the same list within the sweep period (core/db/last_prunes.h), and
// counts it pruned then (pruned_before).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace morvane::daemon::maintenance {

class PruneSchedule {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  struct Settings {
    // A peer is pruned at least this often, changes or not.
    Duration sweep_every = std::chrono::hours(24);
    // Between two prunes of one peer for changes.
    Duration min_spacing = std::chrono::hours(1);
    // One warning per peer this often when its list cannot be sent.
    Duration warn_every = std::chrono::hours(24);
    // The largest request body a peer accepts (its frame bound).
    uint64_t max_request_body = 33554432;
  };

  Settings settings() const;
  void set_settings(const Settings& s);

  // Where the manifest's record of released holders was last read up to
  // (core/db/released_holders.h).
  int64_t released_mark() const;
  void set_released_mark(int64_t mark);

  // These peers may hold shards that no row names.
  void note_changed(const std::vector<std::string>& holders);
  // Any peer may (the manifest was opened anew, or its record overflowed).
  void note_all_changed();

  // The peers of `live` to prune now, in list order; each counts as pruned
  // at `now` (not_done() puts one back). `unseen`: those of them due only
  // because they were never pruned since start-up, nothing noted of them.
  std::vector<std::string> take_due(const std::vector<std::string>& live, TimePoint now,
                                    std::set<std::string>* unseen = nullptr);
  // `addr`, taken as unseen, was last pruned at `when` (before start-up)
  // with the list it would get now: the daily sweep counts from then.
  void pruned_before(const std::string& addr, TimePoint when);
  // The prune of `addr` did not reach the peer: it is tried again after the
  // spacing.
  void not_done(const std::string& addr);
  // The list for `addr` does not fit a request: until one fits, only the
  // daily sweep reads it again. True at most once per warn_every: whether
  // to say so.
  bool too_large(const std::string& addr, TimePoint now);
  // A list went to `addr`.
  void sent(const std::string& addr);

 private:
  struct Peer {
    std::optional<TimePoint> last;  // the last prune started
    bool changed = false;
    bool noted = false;  // changed for a reason of its own (note_changed, not_done)
    bool too_large = false;
    std::optional<TimePoint> warned;
  };
  mutable std::mutex m_;
  Settings settings_;
  int64_t released_mark_ = 0;
  std::map<std::string, Peer> peers_;
};

}  // namespace morvane::daemon::maintenance
