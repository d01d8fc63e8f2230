// The relay side of the three requests that turn a peer connection into
// something else: RelayRequest (bridge to a third node), CircuitRegister
// (park this connection until a requester is joined to it) and
// CircuitConnect (join this connection to a parked one). The connection
// handler (listener.h) calls them and ends after each.
//
// Relays and circuits are offered only to requesters this node lists as
// known peers, so a stranger cannot have its requests arrive at a third node
// from this node's address; and a relay never bridges to an address of the
// relay's own machine or its link (loopback, unspecified, link-local,
// multicast, also in their IPv4-mapped forms).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/protocol/messages.h"
#include "daemon/p2p/serve_deps.h"
#include "daemon/p2p/transport.h"

namespace morvane::daemon::p2p {

// Refusals of the relay side beyond the common ones (core/protocol/checks.h).
inline constexpr std::string_view kRequesterUnknown = "Requester is not a known peer of this relay";
inline constexpr std::string_view kTargetNotRelayable = "Target address is not relayable";
inline constexpr std::string_view kCircuitIdHeldElsewhere = "Peer id is registered from another address";
inline constexpr std::string_view kCircuitAddressShareFull = "Too many registrations from this address";

// Whether a relay may connect onward to this IP text: false for loopback,
// unspecified (0.0.0.0/8, ::), link-local, multicast and their IPv4-mapped
// forms; true for any other address and for texts that are no IP address.
bool relayable_ip(std::string_view ip);

// A peer id that a requester claims, for a log line: its first 16
// characters with control characters escaped (a circuit passes the claim on
// unchecked, so it may hold anything).
std::string loggable_peer_id(std::string_view id);

// Each serves one request on `stream` (whose remote end is `remote_addr`)
// and returns when it is done with the connection. `requester_known` is the
// connection handler's known-peer flag for this request.
awaitable<void> serve_relay_request(StreamPtr stream, core::p2p::RelayRequest request,
                                    bool requester_known, ServeDepsPtr deps);
// `requester_known` marks a registrant this relay lists, which may take
// the place of an unlisted one when the registry is full.
awaitable<void> serve_circuit_register(StreamPtr stream, std::string remote_addr,
                                       core::p2p::CircuitRegister request, bool requester_known,
                                       ServeDepsPtr deps);
// Hands the stream to the registered connection's task when it succeeds.
awaitable<void> serve_circuit_connect(StreamPtr stream, std::string remote_addr,
                                      core::p2p::CircuitConnect request, bool requester_known,
                                      ServeDepsPtr deps);

}  // namespace morvane::daemon::p2p
