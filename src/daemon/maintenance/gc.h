// Daily garbage collection of the shards this node hosts for owners that
// have been absent longer than the threshold each of them announced.
#pragma once

#include <cstdint>
#include <memory>

#include "daemon/maintenance/deps.h"
#include "daemon/runtime/runtime.h"

namespace morvane::daemon::maintenance {

struct GcTotals {
  uint64_t removed = 0;  // shard files removed (an already absent one counts)
  uint64_t freed = 0;    // bytes, a failed removal's size included
  uint64_t snapshot_files = 0;  // snapshot files removed (stored and incoming)
  uint64_t snapshot_bytes = 0;
};

// Evicts every stale owner's hosted shards and manifest snapshot files, and
// recomputes the local usage when anything was removed. Logs everything;
// never throws.
awaitable<GcTotals> collect_garbage(Deps deps);

// When collection last ran (or was skipped because it is disabled), in Unix
// seconds of the node's clock; 0 before the first decision.
class GcSchedule {
 public:
  explicit GcSchedule(int64_t every_secs = 86400) : every_secs_(every_secs) {}
  // Whether a collection is due at `now`; when it is, `now` becomes the
  // time of the last decision. A clock set back waits until it passes the
  // last decision again.
  bool due(int64_t now) {
    const int64_t elapsed = now - last_;
    if (elapsed < every_secs_) return false;
    last_ = now;
    return true;
  }
  int64_t last() const { return last_; }

 private:
  int64_t every_secs_;
  int64_t last_ = 0;
};

// The timed road's last step: collects when due and enabled in the gc
// section; a disabled collection still waits for the next period.
awaitable<void> collect_garbage_when_due(Deps deps, GcSchedule& schedule);

}  // namespace morvane::daemon::maintenance
