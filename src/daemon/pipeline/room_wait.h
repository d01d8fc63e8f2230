// Peers that refused a shard for want of room (core/db/room_refusals.h), as
// every sender of shards sees them: an upload, a repair, the rebalance and
// the placement stage offer such a peer no shard until its wait ends, and
// each notes a peer that refuses one.
#pragma once

#include <set>
#include <string>

#include "daemon/node/databases.h"
#include "daemon/runtime/runtime.h"

namespace morvane::core::env {
class Env;
}

namespace morvane::daemon::pipeline {

// The peers waiting for room now; none when the manifest cannot be read
// (they are offered shards as before, and refuse again).
awaitable<std::set<std::string>> waiting_for_room(Databases& databases, core::env::Env& env);

// A send to `holder` failed with `failure`: when that is the peer's answer
// that it has no room, notes it (a failure to note is dropped). True when
// it was.
awaitable<bool> note_room_refusal(Databases& databases, core::env::Env& env, const std::string& holder,
                                  const std::string& failure);

}  // namespace morvane::daemon::pipeline
