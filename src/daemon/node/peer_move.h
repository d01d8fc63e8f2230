// One peer is one address. When the owner (or discovery, with auto-add)
// adds a peer whose id is already recorded under another address, the peer
// has moved: its old address leaves the live list and the shards recorded at
// the old address are recorded at the new one, so they stay counted against
// its one row, which the caller's upsert then moves.
#pragma once

#include <string>

#include "daemon/node/databases.h"
#include "daemon/node/services.h"
#include "daemon/runtime/runtime.h"

namespace morvane::daemon {

// Does nothing for an id not recorded, or recorded at `addr` already.
awaitable<void> move_known_peer(Databases& databases, PeerDirectory& peers, std::string peer_id,
                                std::string addr);

}  // namespace morvane::daemon
