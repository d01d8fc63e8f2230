// The count of the chunk store that keeps its running figures honest: at
// start-up and once a day it walks the store, puts the figures right, removes
// what interrupted writes left behind and gives the chunk cache back to its
// bound; then it gives back what released copies are still noted.
#pragma once

#include "core/store/shard_store.h"
#include "daemon/maintenance/deps.h"
#include "daemon/maintenance/reclaim.h"

namespace morvane::daemon::maintenance {

// Temporaries older than this are a crash's leftovers, not writes on their way.
inline constexpr int64_t kLeftoverAgeSecs = 3600;

ReclaimDeps reclaim_deps(const Deps& deps);

// `at_start`: nothing is being written yet, so every temporary goes.
awaitable<core::ShardStore::SweepResult> sweep_store(Deps deps, bool at_start);

}  // namespace morvane::daemon::maintenance
