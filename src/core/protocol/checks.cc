/*
 * Decides whether incoming peer requests are acceptable and turns the replies to outgoing ones
 * into a value or a failure text. On the receiving side, is_p2p_request and needs_storage_peer
 * classify a message by its variant, and the check_ functions return the refusal text for bad
 * fields. On the sending side, each read_ function matches the reply against the answers its
 * request may get; plain acknowledgements share read_ack_reply and the handshakes share
 * read_handshake. The functions keep no state: the current time and the expected owner come in as
 * arguments.
 */
#include "core/protocol/checks.h"

#include "core/bytes.h"
#include "core/protocol/codec.h"

namespace morvane::core {

namespace {

// Shared by the relay and circuit readers: `take` builds the value from the accepting message, and
// a refusal fails with its reason. A generic Error message has no branch of its own, so it ends in
// the `unexpected` text and its message is dropped.
template <class Ok, class Refusal, class T, class Take>
Result<T> read_handshake(const P2pMessage& reply, std::string_view unexpected, Take take) {
  if (const auto* ok = std::get_if<Ok>(&reply)) return success<T>(take(*ok));
  if (const auto* no = std::get_if<Refusal>(&reply)) return failure<T>(no->reason);
  return failure<T>(std::string(unexpected));
}

}  // namespace

std::string value_too_large_text(size_t length) {
  return "Value too large: " + std::to_string(length) + " bytes (max " + std::to_string(kMaxDhtValueBytes) + ")";
}

std::string cannot_reach_text(std::string_view target_addr) { return "Cannot reach " + std::string(target_addr); }

bool is_valid_peer_id(std::string_view text) {
  return text.size() >= 16 && text.size() <= 128 && is_hex_text(text);
}

// An empty text passes because the loop finds nothing to reject, so callers that need a length
// check it themselves, as is_valid_peer_id and check_put_value do.
bool is_hex_text(std::string_view text) {
  for (const char c : text)
    if (!is_hex_digit(c)) return false;
  return true;
}

std::optional<std::array<uint8_t, 32>> parse_node_id(std::string_view text) {
  return from_hex_fixed<32>(text);
}

std::string announced_address(std::string_view remote_ip, uint16_t port) {
  std::string addr(remote_ip);
  addr += ':';
  addr += std::to_string(port);
  return addr;
}

bool address_host_is(std::string_view addr, std::string_view ip) {
  // The last colon is the one announced_address puts before the port, so the colons inside an
  // unbracketed IPv6 host stay part of the host and still compare equal.
  const size_t colon = addr.rfind(':');
  return colon != std::string_view::npos && addr.substr(0, colon) == ip;
}

bool is_p2p_request(const P2pMessage& m) {
  // decay_t strips the const reference from the visited type; without it no is_same_v would match.
  // A variant that is not listed counts as an answer, so a new request type must be added here to
  // be served.
  return std::visit(
      [](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        return std::is_same_v<T, p2p::StoreShard> || std::is_same_v<T, p2p::GetShard> ||
               std::is_same_v<T, p2p::DeleteShard> || std::is_same_v<T, p2p::PruneShards> ||
               std::is_same_v<T, p2p::StoreManifest> || std::is_same_v<T, p2p::FetchManifest> ||
               std::is_same_v<T, p2p::Ping> || std::is_same_v<T, p2p::AddPeer> ||
               std::is_same_v<T, p2p::RemovePeer> || std::is_same_v<T, p2p::MembershipCheck> ||
               std::is_same_v<T, p2p::Challenge> || std::is_same_v<T, p2p::FindNode> ||
               std::is_same_v<T, p2p::PutValue> || std::is_same_v<T, p2p::GetValue> ||
               std::is_same_v<T, p2p::RelayRequest> || std::is_same_v<T, p2p::CircuitRegister> ||
               std::is_same_v<T, p2p::CircuitConnect> || std::is_same_v<T, p2p::StoreManifestPart> ||
               std::is_same_v<T, p2p::FetchManifestPart> || std::is_same_v<T, p2p::ListHeldShards> ||
               std::is_same_v<T, p2p::StoreManifestDelta>;
      },
      m);
}

// Each type listed here is also in is_p2p_request; a new shard or manifest request has to be added
// to both.
bool needs_storage_peer(const P2pMessage& m) {
  return std::holds_alternative<p2p::StoreShard>(m) || std::holds_alternative<p2p::GetShard>(m) ||
         std::holds_alternative<p2p::DeleteShard>(m) || std::holds_alternative<p2p::PruneShards>(m) ||
         std::holds_alternative<p2p::StoreManifest>(m) || std::holds_alternative<p2p::FetchManifest>(m) ||
         std::holds_alternative<p2p::StoreManifestPart>(m) || std::holds_alternative<p2p::FetchManifestPart>(m) ||
         std::holds_alternative<p2p::ListHeldShards>(m) || std::holds_alternative<p2p::StoreManifestDelta>(m);
}

std::optional<std::string_view> check_store_shard(const p2p::StoreShard& m) {
  // An empty result means no refusal. The views returned by these checks refer to constants with
  // static storage, so they outlive the message.
  if (!m.sender_peer_id.empty() && !is_valid_peer_id(m.sender_peer_id)) return kInvalidSenderPeerId;
  return std::nullopt;
}

std::optional<std::string_view> check_prune_shards(const p2p::PruneShards& m) {
  // Unlike the sender id of a StoreShard, an empty owner is refused, because a valid id has at
  // least 16 characters.
  if (!is_valid_peer_id(m.owner_peer_id)) return kInvalidOwnerPeerId;
  return std::nullopt;
}

std::optional<std::string_view> check_add_peer(const p2p::AddPeer& m) {
  // The port is tested first, so a request with both a bad port and a bad id is answered with the
  // port text.
  if (m.p2p_port < kMinPeerPort) return kInvalidP2pPort;
  if (!is_valid_peer_id(m.peer_id)) return kInvalidPeerIdFormat;
  return std::nullopt;
}

// The checks run from cheap to costly, and the first that fails picks the answer: key form, size,
// parsing, key match, timestamp. The size limit has to come before parsing so that an oversized
// value never reaches the parser.
Result<AcceptedValue> check_put_value(const p2p::PutValue& m, int64_t now) {
  if (m.key.size() != 64 || !is_hex_text(m.key)) return failure<AcceptedValue>(std::string(kInvalidDhtKeyFormat));
  if (m.value.size() > kMaxDhtValueBytes) return failure<AcceptedValue>(value_too_large_text(m.value.size()));
  AcceptedValue accepted;
  try {
    accepted.announcement = parse_node_announcement(m.value);
  } catch (const DecodeError&) {
    // The reason stays local: every malformed value gets the same answer.
    return failure<AcceptedValue>(std::string(kInvalidNodeAnnouncement));
  }
  // Compared as text, so the same id in another letter case is a mismatch.
  if (accepted.announcement.peer_id != m.key) return failure<AcceptedValue>(std::string(kAnnouncementKeyMismatch));
  // Compared in 128 bits: a hostile timestamp must not overflow the difference.
  const __int128 skew = static_cast<__int128>(now) - accepted.announcement.timestamp;
  // Both ends are inclusive: a stamp 1200 seconds old or 1200 seconds ahead passes, 1201 either
  // way is refused.
  if (skew > kAnnouncementMaxAgeSecs || skew < -kAnnouncementMaxAgeSecs)
    return failure<AcceptedValue>(std::string(kAnnouncementTimestampOutOfRange));
  // A request for 600 seconds keeps 600, while the largest uint64 value is cut to 1200.
  accepted.ttl_secs = std::min(m.ttl_secs, kMaxDhtTtlSecs);
  return success(std::move(accepted));
}

// Stricter than check_put_value, which tolerates stamps ahead of the clock: an announcement
// accepted with a stamp 100 seconds ahead becomes usable only once those 100 seconds have passed.
// The difference is taken in 128 bits here too, so an extreme timestamp cannot overflow it.
bool announcement_usable(const NodeAnnouncement& a, int64_t now) {
  const __int128 age = static_cast<__int128>(now) - a.timestamp;
  return age >= 0 && age <= kAnnouncementMaxAgeSecs;
}

Result<Done> read_ack_reply(const P2pMessage& reply, std::string_view unexpected) {
  if (std::holds_alternative<p2p::Ack>(reply)) return success(Done{});
  if (const auto* e = std::get_if<p2p::Error>(&reply)) return failure<Done>(e->message);
  return failure<Done>(std::string(unexpected));
}

Result<Done> read_store_shard_reply(const P2pMessage& reply) {
  // Shares its text with read_get_shard_reply, while the readers below name the request in theirs.
  return read_ack_reply(reply, kUnexpectedResponse);
}
Result<Done> read_delete_shard_reply(const P2pMessage& reply) {
  return read_ack_reply(reply, "Unexpected response to DeleteShard");
}
Result<Done> read_store_manifest_reply(const P2pMessage& reply) {
  return read_ack_reply(reply, "Unexpected response to StoreManifest");
}
Result<Done> read_add_peer_reply(const P2pMessage& reply) {
  return read_ack_reply(reply, "Unexpected response to AddPeer");
}
Result<Done> read_remove_peer_reply(const P2pMessage& reply) {
  return read_ack_reply(reply, "Unexpected response to RemovePeer");
}

// Takes the reply as an rvalue so the shard bytes are moved out, not copied; the caller's message
// is left without its data. The requested id serves only to word the not-found failure.
Result<Bytes> read_get_shard_reply(P2pMessage&& reply, std::string_view requested_fragment_id) {
  if (auto* d = std::get_if<p2p::ShardData>(&reply)) return success(std::move(d->data));
  if (std::holds_alternative<p2p::ShardNotFound>(reply))
    return failure<Bytes>("Shard not found: " + std::string(requested_fragment_id));
  if (const auto* e = std::get_if<p2p::Error>(&reply)) return failure<Bytes>(e->message);
  return failure<Bytes>(std::string(kUnexpectedResponse));
}

Result<uint32_t> read_prune_reply(const P2pMessage& reply) {
  if (const auto* a = std::get_if<p2p::PruneAck>(&reply)) return success(a->deleted);
  if (const auto* e = std::get_if<p2p::Error>(&reply)) return failure<uint32_t>(e->message);
  return failure<uint32_t>("Unexpected response to PruneShards");
}

// Not being admitted is a successful answer of false; only an Error or an unrelated message is a
// failure. Callers must therefore test both the result and its value.
Result<bool> read_membership_reply(const P2pMessage& reply) {
  if (const auto* r = std::get_if<p2p::MembershipResult>(&reply)) return success(r->admitted);
  if (const auto* e = std::get_if<p2p::Error>(&reply)) return failure<bool>(e->message);
  return failure<bool>("Unexpected response to MembershipCheck");
}

Result<p2p::Pong> read_ping_reply(const P2pMessage& reply) {
  if (const auto* p = std::get_if<p2p::Pong>(&reply)) return success(*p);
  if (const auto* e = std::get_if<p2p::Error>(&reply)) return failure<p2p::Pong>(e->message);
  return failure<p2p::Pong>("Unexpected response to Ping");
}

// The inner optional separates two outcomes: a peer that lacks the value gives success with an
// empty optional, while a refusal or a wrong message gives a failure.
Result<std::optional<Bytes>> read_get_value_reply(P2pMessage&& reply) {
  if (auto* f = std::get_if<p2p::ValueFound>(&reply)) return success(std::optional<Bytes>(std::move(f->value)));
  if (std::holds_alternative<p2p::ValueNotFound>(reply)) return success(std::optional<Bytes>());
  if (const auto* e = std::get_if<p2p::Error>(&reply)) return failure<std::optional<Bytes>>(e->message);
  return failure<std::optional<Bytes>>("Unexpected response to GetValue");
}

Result<Done> read_relay_reply(const P2pMessage& reply) {
  return read_handshake<p2p::RelayAccepted, p2p::RelayRejected, Done>(reply, "Unexpected relay response",
                                                                       [](const auto&) { return Done{}; });
}

Result<Done> read_circuit_connect_reply(const P2pMessage& reply) {
  return read_handshake<p2p::CircuitAccepted, p2p::CircuitRejected, Done>(
      reply, "Unexpected response to CircuitConnect", [](const auto&) { return Done{}; });
}

// CircuitRejected is the refusal for registering, for connecting and for the wait that follows a
// registration, so all three readers report its reason alike.
Result<Done> read_circuit_register_reply(const P2pMessage& reply) {
  return read_handshake<p2p::CircuitRegistered, p2p::CircuitRejected, Done>(
      reply, "unexpected response to CircuitRegister", [](const auto&) { return Done{}; });
}

Result<std::string> read_circuit_wait_message(const P2pMessage& message) {
  return read_handshake<p2p::CircuitConnected, p2p::CircuitRejected, std::string>(
      message, "unexpected message while waiting for circuit",
      [](const p2p::CircuitConnected& c) { return c.from_peer_id; });
}

namespace {

// An id a page may carry: what a fragment id can be made of, no more.
bool plausible_fragment_id(std::string_view id) {
  // One to 200 characters, each a hex digit or '_'. Dots and slashes are thereby excluded, so a
  // text like "../x" is refused.
  if (id.empty() || id.size() > kMaxFragmentIdLength) return false;
  for (const char c : id)
    if (!is_hex_digit(c) && c != '_') return false;
  return true;
}

}  // namespace

// Everything is checked before the ids are moved out, so a failure never hands over part of a
// page. The first failing check picks the text, with the owner and the page size settled before
// any single id is looked at.
Result<HeldShardsPage> read_held_shards_reply(P2pMessage&& reply, std::string_view owner, std::string_view after) {
  if (auto* e = std::get_if<p2p::Error>(&reply)) return failure<HeldShardsPage>(e->message);
  auto* page = std::get_if<p2p::HeldShards>(&reply);
  if (page == nullptr) return failure<HeldShardsPage>("Unexpected response to ListHeldShards");
  if (page->owner_peer_id != owner) return failure<HeldShardsPage>("HeldShards for another owner");
  if (page->fragment_ids.size() > kHeldShardsPage)
    return failure<HeldShardsPage>("HeldShards page of " + std::to_string(page->fragment_ids.size()) + " ids");
  // Ascending and past the asked id: paging always moves on and ends.
  std::string_view last = after;
  for (const auto& id : page->fragment_ids) {
    if (!plausible_fragment_id(id)) return failure<HeldShardsPage>("HeldShards names an invalid fragment id");
    // Strict byte order: equal ids fail, which rules out duplicates and a page that starts again
    // at `after`. For a first page `after` can be empty, and every id that passed the check above
    // sorts past it.
    if (id <= last) return failure<HeldShardsPage>("HeldShards ids out of order");
    // `last` views a string inside the page, so the vector must not change until the loop is done.
    last = id;
  }
  // With no id to continue from, the next request would repeat the same `after` and paging would
  // never end. An empty page is fine when it is marked complete.
  if (!page->complete && page->fragment_ids.empty())
    return failure<HeldShardsPage>("HeldShards page empty but not complete");
  return success(HeldShardsPage{std::move(page->fragment_ids), page->complete});
}

}  // namespace morvane::core
