// After a restore: asks the peers where the manifest's shards really are and
// writes it into the shard rows (core/db/shard_location.h), before anything
// is pruned or judged missing.
#pragma once

#include "daemon/maintenance/deps.h"
#include "daemon/runtime/runtime.h"

namespace morvane::daemon::maintenance {

// One round: when the manifest is marked unlocated, the rows naming a local
// shard this disk lacks become lost; then each listed peer not heard yet is
// asked for the list of this node's shards it hosts, page by page, and its
// list applied. Does nothing (one small read) for a manifest never restored.
awaitable<void> locate_restored_shards(Deps deps);

// The rows that name this node's own store for a shard its disk lacks (the
// lost machine's) become lost, a page at a time; returns how many. A peer
// that lists one moves it back; repair places the rest again.
awaitable<uint64_t> mark_missing_local_shards(const Deps& deps);

}  // namespace morvane::daemon::maintenance
