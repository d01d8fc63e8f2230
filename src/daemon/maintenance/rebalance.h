// Moves locally kept parity shards to peers that hold no shard of their
// chunk yet; data shards kept locally stay.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/result.h"
#include "daemon/maintenance/deps.h"
#include "daemon/pipeline/pipeline.h"
#include "daemon/runtime/runtime.h"

namespace morvane::daemon::pipeline::detail {
class StalledPeers;
}

namespace morvane::daemon::maintenance {

// The peers that refused a shard for room and are not offered another yet
// (pipeline/room_wait.h).
awaitable<std::set<std::string>> waiting_for_room(const Deps& deps);

// Rebalances the files of this pass's share of the shards kept here (the
// rotation in MaintenanceState). A target listed in `stalled` (a pass's
// list, shared with its checks) is not waited for again.
awaitable<void> rebalance_shards(const Deps& deps, pipeline::detail::StalledPeers& stalled);
// The same with a list of its own.
awaitable<void> rebalance_shards(const Deps& deps);

// Rebalances one file with the live peer copy `peers`; done, or the error
// text when its record cannot be read. Adds the shards moved to `*moved`.
awaitable<core::Result<core::Done>> rebalance_file(const Deps& deps, std::string virtual_path,
                                                   std::vector<std::string> peers,
                                                   pipeline::detail::StalledPeers& stalled,
                                                   size_t* moved = nullptr);

// Moves one shard kept here to `target` as the rebalance does (send,
// record, drop the local copy); whether it moved.
awaitable<bool> move_local_shard(const Deps& deps, pipeline::PlacementLedger::Scope& scope,
                                 const std::string& path, const std::string& fragment_id,
                                 const std::string& target, const std::vector<std::string>& peers,
                                 pipeline::detail::StalledPeers& stalled);

}  // namespace morvane::daemon::maintenance
