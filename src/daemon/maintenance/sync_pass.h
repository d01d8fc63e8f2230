// The synchronisation pass: queued inbox files are uploaded, every stored
// file is checked and repaired, the local usage recorded, local parity
// shards moved to peers and every peer told which shards to keep.
//
// One pass runs at a time. A request made while a pass runs is served by
// the next pass, which starts when that one ends and serves every request
// made meanwhile.
#pragma once

#include <memory>

#include "daemon/maintenance/deps.h"
#include "daemon/runtime/runtime.h"

namespace morvane::daemon::maintenance {

// Fires once a pass that started after the call has ended.
OneShotReceiver request_sync_pass(Deps deps, asio::any_io_executor ex);

// Requests a pass and waits for it.
awaitable<void> run_sync_pass(Deps deps);

// Only the inbox stage: distributes what is queued, unless a pass does so
// at the moment. The background cycle runs it as files are queued, so a long
// copy is spread while it runs, not after it.
awaitable<void> distribute_queued_files(Deps deps);

// The stages of one pass, run at once (callers go through the two above).
awaitable<void> sync_pass_stages(Deps deps);

}  // namespace morvane::daemon::maintenance
