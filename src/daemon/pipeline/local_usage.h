// The node's recorded local usage: the bytes of the shards it holds for
// other owners (its own shards, its cache and the snapshots take none of the
// contributed space), as the store's running figures give them.
#pragma once

#include "core/store/shard_store.h"
#include "daemon/node/databases.h"
#include "daemon/runtime/runtime.h"

namespace morvane::daemon::pipeline {

// Writes the figure into the local quota row when it moved. Nothing is
// walked or read per call but that row. A failed write is ignored: the row
// keeps its previous figure.
awaitable<void> update_local_usage(Databases& databases, core::ShardStore store,
                                   asio::any_io_executor blocking);

}  // namespace morvane::daemon::pipeline
