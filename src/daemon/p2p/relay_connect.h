// The road to a peer for shard transfers: directly, else through one of the
// caller's other peers as a relay (RelayRequest; the relay bridges to the
// target), else, when the target's peer id is known, through one of them as a
// circuit relay (CircuitConnect; the relay joins us to a connection the
// target registered there).
//
// Attempts run one after another; a failed one is closed before the next and
// its text dropped. A candidate whose text equals the target address byte for
// byte is skipped in both phases (nothing else is filtered). Every connect is
// bounded by PeerTimings::connect and every handshake reply by
// PeerTimings::handshake_reply.
//
// Logs (target morvane_daemon::p2p, INFO): "Connected to {target} via relay
// {relay}" and "Connected to peer {id:.16} via circuit relay {relay}".
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "core/protocol/checks.h"
#include "daemon/p2p/network.h"
#include "daemon/p2p/transport.h"

namespace morvane::daemon::p2p {

// A stream on which the next frame written reaches the target, or the one
// failure text "Cannot reach {target_addr} directly or via any relay".
// When the direct connect fails for want of something on this machine (a
// local port, a descriptor), no relay is tried (it would fail the same way)
// and the failure is "Connect to {target_addr}: {error}" with
// `*local_failure` set: the target is not to blame for it.
awaitable<core::Result<StreamPtr>> connect_peer_via_relay(
    const Network& net, const std::string& target_addr, const std::string& target_peer_id,
    const std::string& own_peer_id, const std::vector<std::string>& relay_candidates,
    bool* local_failure = nullptr);

// "Cannot reach {target_addr} directly or via any relay"
std::string cannot_reach_any_text(const std::string& target_addr);

}  // namespace morvane::daemon::p2p
