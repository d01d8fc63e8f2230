// Tells peers which of this node's shards they are to keep; each drops the
// rest of what it hosts for this node.
//
// The list is whole, so a peer gets one only when it may hold something to
// drop, or for the daily sweep (prune_schedule.h): an idle pass costs a look
// at what changed, not a read of every row. A list too large for a request
// is never sent cut short (what it left out would be deleted): that peer is
// skipped, with a warning a day.
//
// The list a peer gets is the manifest's rows that name it plus the shards
// on their way to it whose rows are not written yet, and no new shard goes
// to it until its answer is in: a prune never takes a shard placed a moment
// earlier.
#pragma once

#include <string>
#include <vector>

#include "daemon/maintenance/deps.h"
#include "daemon/runtime/runtime.h"

namespace morvane::daemon::maintenance {

// Starts one detached prune task per peer of the live list that is due, and
// returns.
awaitable<void> prune_all_peers(Deps deps);

}  // namespace morvane::daemon::maintenance
