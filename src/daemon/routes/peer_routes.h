// Peer routes of the local API: the storage peers this node places its shards
// on. Each keeps the live peer list and the peers table of quota.db in step,
// and adding or removing a peer tells that node in a background task so that
// it does the same in return.
#pragma once

#include "core/api/records.h"
#include "daemon/api/http_types.h"
#include "daemon/node/databases.h"
#include "daemon/routes/deps.h"
#include "daemon/runtime/runtime.h"

namespace morvane::daemon {

// GET /peers: every peers row, newest last_seen first, with the shards this
// node keeps at its address and hosts for it.
awaitable<api::Response> handle_list_peers(Databases& databases);
// POST /peers/add: asks the peer for its id (Ping), lists and records it, and
// asks it to add this node back. An unreachable peer is recorded under its
// address. 200 "Peer added".
awaitable<api::Response> handle_add_peer(const routes::Deps& deps,
                                         const core::api::AddPeerRequest& body);
// GET /peers/impact?addr=...: what removing the peer would cost, judged per
// chunk. Changes nothing. 404 for an address that is not a peer (neither
// listed nor holding a shard).
awaitable<api::Response> handle_peer_impact(const routes::Deps& deps, const core::api::AddrQuery& query);
// POST /peers/remove: takes the peer out of the list and the database, marks
// its shards lost and asks it to remove this node in return. 404, with
// nothing changed or sent, for an address that is not a peer.
awaitable<api::Response> handle_remove_peer(const routes::Deps& deps,
                                            const core::api::RemovePeerRequest& body);

}  // namespace morvane::daemon
