// The serving side of the peer protocol: a listener admits a bounded number
// of connections at a time and serves each in its own task. A connection
// carries any number of requests in sequence, one reply each, until the
// other side closes, a read or write fails, the connection stays idle for
// PeerTimings::connection_idle or a frame stalls mid-way (reply_base plus
// per_mib per MiB), or a relay or circuit request turns it into something
// else (relay_server.h).
//
// Logs (target morvane_daemon::p2p): INFO "P2P listener started on {addr}";
// ERROR "P2P accept error: {error}"; WARN "P2P: connection limit reached
// (64), dropping {remote}" and "P2P: connection limit for {ip} reached (32),
// dropping {remote}"; DEBUG "P2P connection from {remote}", "Peer {remote}
// disconnected"; WARN "Error reading from {remote}: {error}", "Error writing
// to {remote}: {error}".
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/p2p/serve_deps.h"
#include "daemon/p2p/transport.h"
#include "daemon/runtime/runtime.h"

namespace morvane::daemon {

// Start-up: binds the peer listener on `addr` and starts its accept loop;
// returns once bound. Throws when it cannot bind.
awaitable<void> start_p2p_listener(const std::string& addr, p2p::ServeDepsPtr deps);

}  // namespace morvane::daemon

namespace morvane::daemon::p2p {

// Connections one listener serves at a time, and the share of them that one
// remote IP address may hold: half, so that no single address can shut the
// others out, while one node's burst of concurrent shard transfers (each on
// its own connection, the previous one's close still under way) or a few
// nodes behind one address still fit.
inline constexpr size_t kListenerPermits = 64;
inline constexpr size_t kPermitsPerAddress = 32;

// Whether a connection from `remote_ip` (standard text, IPv6 without
// brackets) comes from a known peer: some entry of `peers` holds a ':' and
// its text before the last ':' equals `remote_ip`. Entries that hold a host
// name or a bracketed IPv6 address therefore never match.
bool is_known_peer(std::string_view remote_ip, const std::vector<std::string>& peers);

// Serves `listener` for as long as it accepts (the daemon: its whole life).
// Accept errors back off from accept_backoff_min, doubling up to
// accept_backoff_max, and the wait starts over after a success.
awaitable<void> accept_p2p_connections(std::unique_ptr<Listener> listener, ServeDepsPtr deps);

// Serves one connection until it ends; never fails. `remote_addr` is the
// other side's "ip:port" (for a connection that arrived through a circuit
// relay, the relay's address, "0.0.0.0:0" when it has none); the known-peer
// flag is computed from its IP before every request.
awaitable<void> handle_connection(StreamPtr stream, std::string remote_addr, ServeDepsPtr deps);

}  // namespace morvane::daemon::p2p
