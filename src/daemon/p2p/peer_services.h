// The peer networking's own start-up task beside its services: the value
// store's sweep. The Node builds the services themselves into its state
// (node/wiring.h).
#pragma once

#include "daemon/p2p/task_deps.h"
#include "daemon/runtime/runtime.h"

namespace morvane::daemon {

// Start-up task: the value store's sweep.
awaitable<void> expire_dht_values(p2p::TaskDeps deps);

}  // namespace morvane::daemon
