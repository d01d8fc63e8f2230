// What the peer messages promise beyond their encoding: the checks a receiver
// applies to ids, ports, keys and values, the fixed refusal texts, and how a
// sender reads the answer to each request.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "core/protocol/messages.h"
#include "core/result.h"

namespace morvane::core {

// ---- refusal texts carried by Error, RelayRejected and CircuitRejected ----
inline constexpr std::string_view kUnauthorized = "Unauthorized";
inline constexpr std::string_view kInvalidSenderPeerId = "Invalid sender_peer_id";
inline constexpr std::string_view kInvalidOwnerPeerId = "Invalid owner_peer_id";
inline constexpr std::string_view kUnexpectedMessageType = "Unexpected message type";
inline constexpr std::string_view kInvalidP2pPort = "Invalid p2p_port";
inline constexpr std::string_view kInvalidPeerIdFormat = "Invalid peer_id format";
inline constexpr std::string_view kPeerListFull = "Peer list full";
inline constexpr std::string_view kPeerListHostFull = "Too many peers from this address";
inline constexpr std::string_view kInvalidDhtKeyFormat = "Invalid DHT key format";
inline constexpr std::string_view kInvalidNodeAnnouncement = "Invalid NodeAnnouncement";
inline constexpr std::string_view kAnnouncementKeyMismatch = "peer_id in announcement does not match key";
inline constexpr std::string_view kAnnouncementTimestampOutOfRange = "Announcement timestamp out of range";
inline constexpr std::string_view kRelayDisabled = "Relay disabled on this node";
inline constexpr std::string_view kRelayTargetUnknown = "Target is not a known peer of this relay";
inline constexpr std::string_view kRelayAtCapacity = "Relay at capacity";
inline constexpr std::string_view kCircuitRelayDisabled = "Circuit relay disabled on this node";
inline constexpr std::string_view kCircuitTargetNotRegistered = "Target peer not registered on this relay";
// "Value too large: {len} bytes (max 4096)"
std::string value_too_large_text(size_t length);
// "Cannot reach {target_addr}"
std::string cannot_reach_text(std::string_view target_addr);

// ---- limits ----
inline constexpr uint16_t kMinPeerPort = 1024;
inline constexpr size_t kPeerListLimit = 50;
// Addresses of one host that an AddPeer may bring into the list: one
// machine cannot fill it by introducing itself under many ports. The
// owner's own additions are not limited.
inline constexpr size_t kPeerListPerHost = 4;
inline constexpr uint32_t kDefaultThresholdDays = 180;
inline constexpr size_t kMaxDhtValueBytes = 4096;
inline constexpr uint64_t kMaxDhtTtlSecs = 1200;
inline constexpr int64_t kAnnouncementMaxAgeSecs = 1200;
inline constexpr uint64_t kAnnouncementTtlSecs = 600;
inline constexpr size_t kFindNodeMaxPeers = 20;
inline constexpr size_t kAnnounceFanout = 8;

// ---- ids ----
// 16 to 128 bytes, every one an ASCII hex digit of either case.
bool is_valid_peer_id(std::string_view text);
// Every character an ASCII hex digit; true for the empty text.
bool is_hex_text(std::string_view text);
// A node id: text that decodes from hex (either case) to exactly 32 bytes.
std::optional<std::array<uint8_t, 32>> parse_node_id(std::string_view text);

// The address under which a sender is known: remote IP text, ':', the port
// the request announces.
std::string announced_address(std::string_view remote_ip, uint16_t port);

// Whether a peer address "host:port" names the IP text `ip`: the text before
// its last ':' equals `ip` byte for byte. Host names, bracketed IPv6 hosts
// and texts without ':' never match an IP.
bool address_host_is(std::string_view addr, std::string_view ip);

// ---- what a receiver serves ----
// Requests served on a peer connection; every other variant is an answer and
// gets Error "Unexpected message type".
bool is_p2p_request(const P2pMessage& m);
// Shard and manifest requests, served only to storage peers ("Unauthorized").
bool needs_storage_peer(const P2pMessage& m);

// Refusal of a StoreShard before storing: a non-empty sender id must be valid.
std::optional<std::string_view> check_store_shard(const p2p::StoreShard& m);
// Refusal of a PruneShards: the owner id must be valid.
std::optional<std::string_view> check_prune_shards(const p2p::PruneShards& m);
// Refusal of an AddPeer for its fields (the list-full check needs the list).
std::optional<std::string_view> check_add_peer(const p2p::AddPeer& m);
// threshold_days as recorded: 0 (absent) stands for the default 180.
inline uint32_t recorded_threshold_days(uint32_t requested) {
  return requested == 0 ? kDefaultThresholdDays : requested;
}

// A PutValue that may be stored, and for how long.
struct AcceptedValue {
  NodeAnnouncement announcement;
  uint64_t ttl_secs = 0;  // min(ttl_secs, 1200)
};
// Checks a PutValue at Unix time `now`: the accepted value, or the Error text.
Result<AcceptedValue> check_put_value(const p2p::PutValue& m, int64_t now);
// Whether an announcement found for a shard holder may be used at `now`:
// its age lies between 0 and 1200 seconds.
bool announcement_usable(const NodeAnnouncement& a, int64_t now);

// ---- how senders read the answer ----
// Answers are read into a Result (core/result.h): the value the exchange
// yields or the failure text.

inline constexpr std::string_view kUnexpectedResponse = "Unexpected response";

// Ack is success whatever it carries; Error fails with its message; anything
// else with `unexpected` ("Unexpected response" for StoreShard, "Unexpected
// response to DeleteShard", "... to StoreManifest", "... to AddPeer",
// "... to RemovePeer").
Result<Done> read_ack_reply(const P2pMessage& reply, std::string_view unexpected);
Result<Done> read_store_shard_reply(const P2pMessage& reply);
Result<Done> read_delete_shard_reply(const P2pMessage& reply);
Result<Done> read_store_manifest_reply(const P2pMessage& reply);
Result<Done> read_add_peer_reply(const P2pMessage& reply);
Result<Done> read_remove_peer_reply(const P2pMessage& reply);
// ShardData yields its bytes (its fragment id is not compared); ShardNotFound
// fails with "Shard not found: {requested id}".
Result<Bytes> read_get_shard_reply(P2pMessage&& reply, std::string_view requested_fragment_id);
Result<uint32_t> read_prune_reply(const P2pMessage& reply);
Result<bool> read_membership_reply(const P2pMessage& reply);
Result<p2p::Pong> read_ping_reply(const P2pMessage& reply);
// ValueFound yields the value, ValueNotFound nothing.
Result<std::optional<Bytes>> read_get_value_reply(P2pMessage&& reply);
// One page of the shards a peer holds for `owner`, asked after `after`:
// checked to be for that owner, at most kHeldShardsPage ids, each one made of
// what a fragment id is made of and ascending past `after`, so that asking
// for the next page always moves on. Error fails with its message.
inline constexpr size_t kMaxFragmentIdLength = 200;
struct HeldShardsPage {
  std::vector<std::string> fragment_ids;
  bool complete = false;
};
Result<HeldShardsPage> read_held_shards_reply(P2pMessage&& reply, std::string_view owner, std::string_view after);
// Relay and circuit handshakes: the refusal's reason is the failure text.
Result<Done> read_relay_reply(const P2pMessage& reply);
Result<Done> read_circuit_connect_reply(const P2pMessage& reply);
Result<Done> read_circuit_register_reply(const P2pMessage& reply);
// The message that ends the wait on a registration: CircuitConnected yields
// its from_peer_id.
Result<std::string> read_circuit_wait_message(const P2pMessage& message);

}  // namespace morvane::core
