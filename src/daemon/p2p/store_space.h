// What the shard store holds, split the way the node keeps its promise to
// other nodes: the shards it hosts for them, held against the contributed
// space, and the owner's own shards, which take none of that space. Every
// place that shows or enforces the contributed space measures through here,
// so the figures a user reads are the ones a peer's store is judged by.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/store/shard_store.h"
#include "daemon/node/databases.h"
#include "daemon/runtime/runtime.h"

namespace morvane::daemon::p2p {

// How a store that would take the hosted bytes past the contributed space
// is refused: this, then the figures. The owner tells it from other failures.
inline constexpr std::string_view kNoSpace = "No space";

struct StoreSpace {
  uint64_t hosted = 0;  // shard files that are not the owner's own, and peers' snapshots
  uint64_t own = 0;     // the owner's own shards kept on this disk
};

// Whether a file of the chunk store is a shard: cached chunks, snapshots and
// temporaries carry a '.' in their names, shard ids an '_' and no '.'.
bool is_shard_file_name(std::string_view name);
// Whether a file of the chunk store is one of a peer's snapshot files.
bool is_snapshot_file_name(std::string_view name);

// The store's running figures once it has been counted; until then (just
// after start-up) it measures the store now. Without the manifest's list of own shards every
// shard counts as hosted, which can only refuse a peer early.
awaitable<StoreSpace> measure_store_space(Databases& databases, core::ShardStore store,
                                          asio::any_io_executor blocking);

}  // namespace morvane::daemon::p2p
