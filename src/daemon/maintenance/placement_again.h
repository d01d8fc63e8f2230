// Placing shards again. The manifest notes a chunk when one of its shards is
// lost or when this machine holds more of its shards than one machine may
// (a send failed and the shard was kept here); the pass works the noted
// chunks off as fast as the peers take their shards, rather than waiting
// for the check's rotation to reach each file in turn.
#pragma once

#include "daemon/maintenance/deps.h"
#include "daemon/maintenance/repair.h"
#include "daemon/runtime/runtime.h"

namespace morvane::daemon::pipeline::detail {
class StalledPeers;
}

namespace morvane::daemon::maintenance {

// After a check found a shard held here missing from this disk: every row
// held here whose shard is not on this disk turns lost (and so is noted).
// Nothing to do, and nothing read, otherwise.
awaitable<void> look_over_local_shards(const Deps& deps);

// Works off the noted chunks that are due: each file with one is checked
// and repaired, then the shards over the rule that are kept here move to
// peers with room. A chunk still out of the rule is tried again later, each
// time after a longer wait; one that no peer can take now waits until more
// peer machines are live. Runs for at most `bound`, then leaves the rest to
// the next pass. The files checked.
awaitable<size_t> place_again(const Deps& deps, pipeline::detail::StalledPeers& stalled, CheckCounts& counts,
                            Clock::Duration bound);

// The bound a pass gives it: long enough to place a large store's lost
// shards in a few passes, short enough that the rest of the pass (and the
// manifest's replication after it) is not held off for long.
inline constexpr Clock::Duration kPlaceAgainBound = std::chrono::minutes(2);

}  // namespace morvane::daemon::maintenance
