// Builds the peer networking's services into the shared state during
// start-up: the network (its transport and time bounds), the routing table
// under the node's own Kademlia id, the empty value store, and the relay
// side's circuit registry and relay count.
#pragma once

#include <memory>

#include "daemon/kademlia/value_store.h"
#include "daemon/p2p/network.h"
#include "daemon/p2p/task_deps.h"

namespace morvane::daemon {

class AppState;

// Start-up task: the value store's sweep.
awaitable<void> expire_dht_values(p2p::TaskDeps deps);

}  // namespace morvane::daemon

namespace morvane::daemon::p2p {

void install_peer_services(AppState& state, std::shared_ptr<Transport> transport,
                           PeerTimings timings = {}, kademlia::DhtLimits value_limits = {});

}  // namespace morvane::daemon::p2p
