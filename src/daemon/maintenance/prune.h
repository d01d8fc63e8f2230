// Tells every peer which of this node's shards it is to keep; each drops
// the rest of what it hosts for this node.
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

// Starts one detached prune task per peer of the live list and returns.
awaitable<void> prune_all_peers(Deps deps);

}  // namespace morvane::daemon::maintenance
