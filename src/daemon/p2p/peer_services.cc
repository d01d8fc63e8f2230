#include "daemon/p2p/peer_services.h"

#include "daemon/kademlia/routing_table.h"
#include "daemon/node/app_state.h"
#include "daemon/p2p/circuits.h"

namespace morvane::daemon {

namespace p2p {

void install_peer_services(AppState& state, std::shared_ptr<Transport> transport,
                           PeerTimings timings, kademlia::DhtLimits value_limits) {
  state.network.install(std::make_shared<Network>(std::move(transport), timings));
  state.routing.install(std::make_shared<kademlia::RoutingTable>(state.identity().node_id));
  Clock& clock = state.clock();
  state.values.install(
      std::make_shared<kademlia::ValueStore>(value_limits, [&clock] { return clock.now(); }));
  state.circuits.install(std::make_shared<Circuits>(clock));
}

}  // namespace p2p

// The value-store sweep, spawned once with the start-up tasks.
awaitable<void> expire_dht_values(p2p::TaskDeps deps) {
  const auto every = deps.network.get().timings().dht_sweep;
  co_await kademlia::run_value_sweep(deps.values.get(), deps.runtime.clock, every);
}

}  // namespace morvane::daemon
