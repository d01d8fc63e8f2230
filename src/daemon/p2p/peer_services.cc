#include "daemon/p2p/peer_services.h"

#include "daemon/kademlia/value_store.h"
#include "daemon/p2p/network.h"

namespace morvane::daemon {

// The value-store sweep, spawned once with the start-up tasks.
awaitable<void> expire_dht_values(p2p::TaskDeps deps) {
  const auto every = deps.network.get().timings().dht_sweep;
  co_await kademlia::run_value_sweep(deps.values.get(), deps.runtime.clock, every);
}

}  // namespace morvane::daemon
