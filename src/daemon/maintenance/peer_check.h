// The peer check, first step of every timed pass of the background cycle:
// for each peer of the live list, whether it still lists this node (and a
// new registration when it does not), then a proof-of-storage challenge on
// one random shard of this node's files that the peer holds. A passed
// challenge refreshes the peer's last_seen; a failed one, or one that cannot
// be carried out, lowers its reliability score by 5 %.
#pragma once

#include <chrono>
#include <memory>

#include "daemon/maintenance/deps.h"
#include "daemon/runtime/runtime.h"

namespace morvane::daemon::maintenance {

struct PeerCheckTimings {
  // Sending a challenge and receiving its answer.
  std::chrono::steady_clock::duration challenge = std::chrono::seconds(5);
};

// One cycle over the live peer list; logs everything, never throws.
awaitable<void> run_peer_check(Deps deps, PeerCheckTimings timings = {});

}  // namespace morvane::daemon::maintenance
