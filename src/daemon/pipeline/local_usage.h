// The node's recorded local usage: everything below the chunk store (own
// shards, shards hosted for other nodes, cached chunks, manifest snapshots).
#pragma once

#include "core/store/shard_store.h"
#include "daemon/node/databases.h"
#include "daemon/runtime/runtime.h"

namespace morvane::daemon::pipeline {

// Measures the chunk store and writes the size into the local quota row. A
// failed write is ignored: the row keeps its previous figure.
awaitable<void> update_local_usage(Databases& databases, core::ShardStore store,
                                   asio::any_io_executor blocking);

}  // namespace morvane::daemon::pipeline
