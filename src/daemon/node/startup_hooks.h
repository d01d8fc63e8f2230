// The start-up steps of the peer networking, discovery and the background
// cycle, each defined in its subsystem's folder. The Node calls them in this
// order:
//
//   15. start_p2p_listener(p2p_addr)          awaited; failure is fatal
//   16. start_p2p_listener(listen_addr_v6)    awaited when configured; failure logged
//   17. spawned, not awaited, in this order:
//         bootstrap_kademlia
//         run_circuit_registration, once per relay.circuit_addrs entry
//         announce_self
//         expire_dht_values
//         probe_stun_task                     on the blocking pool
//   18. start_discovery                       plain call, returns at once
//   19. run_background_loop(check_interval_secs)   spawned
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "daemon/runtime/runtime.h"

namespace morvane::daemon {

class AppState;

// Binds the peer listener on `addr` and starts its accept loop; returns once
// bound. Throws when it cannot bind. (p2p/listener.cc)
awaitable<void> start_p2p_listener(const std::string& addr, const std::shared_ptr<AppState>& state);

// `p2p_addr`: the peer listener's address (a node on loopback keeps the
// loopback addresses its seeds name).
awaitable<void> bootstrap_kademlia(std::shared_ptr<AppState> state, std::string p2p_addr);
awaitable<void> run_circuit_registration(std::string relay_addr, std::shared_ptr<AppState> state);
awaitable<void> announce_self(std::shared_ptr<AppState> state);
// Value-store sweep (p2p/peer_services.cc).
awaitable<void> expire_dht_values(std::shared_ptr<AppState> state);
// Runs on the blocking pool.
void probe_stun_task(std::shared_ptr<AppState> state);
// Sets discovery up (off when scan_mode is exactly "disabled") and returns.
void start_discovery(asio::any_io_executor ex, const std::string& peer_id, uint16_t p2p_port,
                     const std::shared_ptr<AppState>& state, const std::string& scan_mode,
                     bool auto_add);
awaitable<void> run_background_loop(uint64_t check_interval_secs, std::shared_ptr<AppState> state);

}  // namespace morvane::daemon
