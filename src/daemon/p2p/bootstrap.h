// Joining the Kademlia layer: the start-up bootstrap that fills the routing
// table from the known peers' answers, and the node announcement that keeps
// this node's current addresses in its own value store and in the value
// stores of the nodes closest to it.
//
// Logs (target morvane_daemon::p2p): INFO "Kademlia: bootstrapping from {}
// seed(s)", "Kademlia: {} peer(s) discovered via {}"; WARN "Kademlia:
// bootstrap query to {} failed: {}", "Kademlia: unexpected response from {}";
// INFO "announce_self: announced to {} peers"; DEBUG "announce_self: routing
// table empty, skipping network announce"; WARN "announce_self:
// serialization failed: {}".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol/messages.h"
#include "daemon/p2p/network.h"
#include "daemon/p2p/task_deps.h"

namespace morvane::daemon {

// Start-up tasks. `p2p_addr`: the peer listener's address (a node on
// loopback keeps the loopback addresses its seeds name).
awaitable<void> bootstrap_kademlia(p2p::TaskDeps deps, std::string p2p_addr);
awaitable<void> announce_self(p2p::TaskDeps deps);

}  // namespace morvane::daemon
namespace morvane::daemon::kademlia {
class RoutingTable;
}

namespace morvane::daemon::p2p {

// Whether a seed's answer may bring `addr` into the routing table: an IP
// address and port that is not unspecified, link-local or multicast, and
// loopback only when this node itself listens on loopback (on any other
// node such an entry points at this very machine, its API among others).
bool seed_answer_addr_usable(std::string_view addr, bool own_on_loopback);

// Whether a listen address ("ip:port") is on loopback.
bool listens_on_loopback(std::string_view listen_addr);

// Asks each seed in turn (the next once the previous ended) for the nodes
// closest to this node and inserts the well-formed pairs of each answer whose
// address is usable (at most kFindNodeMaxPeers of them per seed). The seeds
// themselves are not inserted.
awaitable<void> bootstrap_from(const Network& net, kademlia::RoutingTable& routing,
                               std::string own_peer_id, uint16_t own_port,
                               std::vector<std::string> seeds, bool own_on_loopback = false);

// The announcement's address list: "{local ip}:{peer port}" when the local
// IP is known, then the external IP with the peer port (the port a STUN
// server saw belongs to the probe's UDP socket, which nobody dials) unless
// that equals the first entry.
std::vector<std::string> announced_addrs(const std::string& local_ip, uint16_t p2p_port,
                                         const std::optional<std::string>& external_addr);

// The node's local IP ("" when unknown); the real probe by default.
using LocalIpProbe = std::function<std::string()>;

// One announcement round: builds the announcement, keeps it in the own value
// store for 600 s and pushes it to the 8 closest nodes of the routing table,
// one fire-and-forget task each. Returns the number of pushes started.
awaitable<size_t> announce_round(TaskDeps deps, const LocalIpProbe& local_ip);

// Rounds for as long as the runtime runs: the first after announce_first,
// each next announce_every after the previous one ended.
awaitable<void> run_announcements(TaskDeps deps, LocalIpProbe local_ip);

}  // namespace morvane::daemon::p2p
