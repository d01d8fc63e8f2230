// After a restore: asks the peers where the manifest's shards really are and
// writes it into the shard rows (core/db/shard_location.h), before anything
// is pruned or judged missing.
#pragma once

#include <string>

#include "daemon/maintenance/deps.h"
#include "daemon/runtime/runtime.h"

namespace morvane::daemon::maintenance {

// One round: when the manifest is marked unlocated, the rows naming a local
// shard this disk lacks become lost; then each listed peer not heard yet is
// asked which copy of the manifest it keeps (hear_held_copy) and for the list
// of this node's shards it hosts, page by page, and its list applied. After
// the locating ended, a peer listed later is heard the same way. Does
// nothing (one small read) for a manifest never restored, and two small
// reads once every listed peer is heard.
awaitable<void> locate_restored_shards(Deps deps);

// After a restore: asks `addr` which snapshot of this node it keeps (unless
// it said in this run that it keeps nothing newer) and records the answer in
// the manifest (core/db/shard_location.h), naming a newer one in the log.
// False when the peer did not answer: it stays unheard. (Defined with the
// replication, which asks the same before it pushes.)
awaitable<bool> hear_held_copy(const Deps& deps, const std::string& addr);

// The rows that name this node's own store for a shard its disk lacks (the
// lost machine's) become lost, a page at a time; returns how many. A peer
// that lists one moves it back; repair places the rest again.
awaitable<uint64_t> mark_missing_local_shards(const Deps& deps);

}  // namespace morvane::daemon::maintenance
