// Requests to peers. A plain request has a connection of its own, closed
// after its reply. Shard exchanges (store, fetch, challenge) go through the
// network's connection pool: a connection whose exchange ended cleanly
// carries the next one with the same peer, a kept connection the peer has
// closed meanwhile is replaced by a new one, and a new one the peer closed
// mid-exchange is tried once more on another.
//
// Results are core::Result (core/result.h): the value, or one
// line of failure text: a peer's Error message, the request's "unexpected"
// text, an I/O error's display text, or "Connect to {addr}: {error}" when a
// plain direct connect fails. The reply read is bounded (reply_base plus
// per_mib per MiB, PeerTimings), and so is the request's write.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/protocol/checks.h"
#include "core/protocol/messages.h"
#include "daemon/p2p/frame.h"
#include "daemon/p2p/network.h"

namespace morvane::daemon::p2p {

using core::Done;
using core::Result;

// Reads an answer into the caller's result (one of core's read_*_reply).
template <class T>
using ReplyReader = Result<T> (*)(core::P2pMessage&&);

// What a shard exchange learned of the peer beyond its result: whether the
// peer answered at all (a refusal or "not found" is an answer; a connection
// that never formed or a reply that never came is none), and whether the
// failure was this machine's own (no local port, no descriptor left).
struct ExchangeNote {
  bool answered = false;
  bool local_failure = false;
};

// Opens a plain direct connection (bounded by `bound`); the failure text is
// "Connect to {addr}: {error}". For exchanges of several requests. `note`,
// when given, learns whether a failure was this machine's own.
awaitable<Result<StreamPtr>> connect_direct(const Network& net, const std::string& addr,
                                            std::optional<Duration> bound, ExchangeNote* note = nullptr);

// Writes `request` on an open stream and reads one reply; I/O failures give
// their display text. The stream is left open (the caller closes it).
awaitable<Result<core::P2pMessage>> exchange_on(const Network& net, Stream& stream,
                                                const core::P2pMessage& request,
                                                uint32_t max_reply = kMaxFrameBody);

// The plain direct exchange: connects to `addr` (bounded by `connect_bound`,
// else the system's own time-out; a failure gives "Connect to {addr}: {error}",
// or the time-out's text), writes `request`, reads one reply, closes.
awaitable<Result<core::P2pMessage>> exchange_direct(
    const Network& net, const std::string& addr, const core::P2pMessage& request,
    std::optional<Duration> connect_bound = std::nullopt, uint32_t max_reply = kMaxFrameBody,
    ExchangeNote* note = nullptr);

// Writes `message` on a new direct connection (connect bounded) and closes it
// without reading a reply (announcements). Failure texts as exchange_direct.
awaitable<Result<Done>> send_without_reply(const Network& net, const std::string& addr,
                                           const core::P2pMessage& message,
                                           std::optional<Duration> connect_bound);

// Stores one shard on a peer through connect_peer_via_relay (direct, then
// the candidates as relays, then as circuit relays when `target_peer_id` is
// known). Ack (whatever fragment id it names) is success; Error fails with
// its message; anything else with "Unexpected response".
awaitable<Result<Done>> send_store_shard(const Network& net, core::ByteView shard,
                                         const std::string& target_addr,
                                         const std::string& fragment_id,
                                         const std::string& own_peer_id,
                                         const std::string& target_peer_id,
                                         const std::vector<std::string>& relay_candidates,
                                         ExchangeNote* note = nullptr);

// Fetches one shard through connect_peer_via_relay: ShardData gives its
// bytes; ShardNotFound fails with "Shard not found: {fragment_id}"; anything
// else with "Unexpected response".
awaitable<Result<core::Bytes>> fetch_shard(const Network& net, const std::string& holder_addr,
                                           const std::string& fragment_id,
                                           const std::string& own_peer_id,
                                           const std::string& holder_peer_id,
                                           const std::vector<std::string>& relay_candidates,
                                           ExchangeNote* note = nullptr);

// Asks a shard's holder for a challenged range, on the road of a shard fetch
// (the holder answers its known peers). ChallengeResp gives the answer; Error
// fails with its message; anything else with "Unexpected response to Challenge".
awaitable<Result<core::ChallengeResponse>> send_challenge(
    const Network& net, const std::string& holder_addr, const core::Challenge& challenge,
    const std::string& own_peer_id, const std::string& holder_peer_id,
    const std::vector<std::string>& relay_candidates, ExchangeNote* note = nullptr);

// Asks a peer to add this node (own peer port, peer id, gc threshold).
// Direct connect; Ack is success; else Error's message or
// "Unexpected response to AddPeer".
awaitable<Result<Done>> send_add_peer(const Network& net, const std::string& peer_addr,
                                      uint16_t p2p_port, const std::string& peer_id,
                                      uint32_t threshold_days);

// Asks a peer to delete one shard this node stored there. Direct connect; Ack
// is success; else Error's message or "Unexpected response to DeleteShard".
awaitable<Result<Done>> send_delete_shard(const Network& net, const std::string& peer_addr,
                                          const std::string& fragment_id,
                                          const std::string& sender_peer_id);

}  // namespace morvane::daemon::p2p
