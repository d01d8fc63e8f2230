// The background cycle: the daemon's one periodic maintenance task.
//
// Two roads. When the check interval ends: the peer check, the
// synchronisation pass, manifest replication and the daily garbage
// collection; while that road runs, files queued meanwhile are distributed
// as they arrive (a pass may take minutes). When the sync notification
// fires: a short pause, the distribution of the files queued in the inbox
// (when no pass distributes them at the moment), then manifest replication. Notifications never move the interval's
// deadline, so a node that changes its files more often than the interval
// still gets its timed passes. Either road's replication sends a snapshot
// only to peers that lack the manifest's current state and whose interval
// and back-off have passed (replication.h), so a burst of changes costs one
// snapshot per peer per interval, not one per wake-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "daemon/maintenance/deps.h"
#include "daemon/maintenance/gc.h"
#include "daemon/maintenance/peer_check.h"
#include "daemon/runtime/runtime.h"

namespace morvane::daemon {

// Start-up task: the background cycle every `check_interval_secs`.
awaitable<void> run_background_loop(uint64_t check_interval_secs, maintenance::Deps deps);

}  // namespace morvane::daemon

namespace morvane::daemon::maintenance {

struct BackgroundTimings {
  using Duration = std::chrono::steady_clock::duration;
  Duration interval = std::chrono::seconds(30);  // check_interval_secs
  Duration notify_pause = std::chrono::milliseconds(500);
  int64_t gc_every_secs = 86400;
  PeerCheckTimings peer_check;
  // Tests: awaited in the timed road right after its pass, holding the road
  // open as a long pass would.
  std::function<awaitable<void>()> after_pass;
};

// The task body; returns only when the executor stops.
awaitable<void> run_background_cycle(Deps deps, BackgroundTimings timings);

// One timed road: peer check, sync pass, replication, collection when due.
// A failing step never keeps the later ones from running.
awaitable<void> run_timed_road(Deps deps, const BackgroundTimings& timings,
                               GcSchedule& gc);

// Waits until the notification fires (true) or the deadline passes (false).
// A notification that arrives as the deadline wins is kept for the next wait.
awaitable<bool> notified_before(Notify& notify, Clock& clock, std::chrono::steady_clock::time_point deadline);

}  // namespace morvane::daemon::maintenance
