// The peer protocol's messages: one tagged union of 42 requests and answers
// exchanged between daemons, and the records some of them carry.
//
// Every variant is a plain record. `kFieldNames` lists its wire member names in
// declaration order and `fields()` ties the members in the same order; the
// codec walks both, so adding a field means touching only its struct.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "core/bytes.h"

namespace morvane::core {

// Proof-of-storage question: a byte range of one shard.
struct Challenge {
  std::string type;  // "CHALLENGE" in every challenge this system builds
  std::string fragment_id;
  uint64_t offset = 0;
  uint32_t length = 0;
  bool operator==(const Challenge&) const = default;
};

// Answer to a Challenge: the range as lowercase hex.
struct ChallengeResponse {
  std::string type;  // "CHALLENGE_RESP" in every answer this system builds
  std::string fragment_id;
  std::string data;
  bool operator==(const ChallengeResponse&) const = default;
};

// A node's published addresses, stored in the value store under its peer id.
struct NodeAnnouncement {
  std::string peer_id;
  std::vector<std::string> addrs;
  std::vector<std::string> circuit_relays;
  int64_t timestamp = 0;
  bool operator==(const NodeAnnouncement&) const = default;
};

using StringPairs = std::vector<std::pair<std::string, std::string>>;

// The variants, named as on the wire. They live in their own namespace because
// one of them is called Error.
namespace p2p {

#define MORVANE_P2P_RECORD(Name, ...)                                       \
  bool operator==(const Name&) const = default;                             \
  auto fields() { return std::tie(__VA_ARGS__); }                           \
  auto fields() const { return std::tie(__VA_ARGS__); }

#define MORVANE_P2P_UNIT(Name)                                              \
  static constexpr std::array<std::string_view, 0> kFieldNames{};           \
  bool operator==(const Name&) const = default;                             \
  auto fields() { return std::tie(); }                                      \
  auto fields() const { return std::tie(); }

struct StoreShard {
  std::string fragment_id;
  std::string sender_peer_id;  // may be empty
  Bytes data;
  static constexpr std::array<std::string_view, 3> kFieldNames{"fragment_id", "sender_peer_id", "data"};
  MORVANE_P2P_RECORD(StoreShard, fragment_id, sender_peer_id, data)
};
struct GetShard {
  std::string fragment_id;
  static constexpr std::array<std::string_view, 1> kFieldNames{"fragment_id"};
  MORVANE_P2P_RECORD(GetShard, fragment_id)
};
struct ShardData {
  std::string fragment_id;
  Bytes data;
  static constexpr std::array<std::string_view, 2> kFieldNames{"fragment_id", "data"};
  MORVANE_P2P_RECORD(ShardData, fragment_id, data)
};
struct ShardNotFound {
  std::string fragment_id;
  static constexpr std::array<std::string_view, 1> kFieldNames{"fragment_id"};
  MORVANE_P2P_RECORD(ShardNotFound, fragment_id)
};
// Success, whatever it carries; `fragment_id` echoes the request's subject.
struct Ack {
  std::string fragment_id;
  static constexpr std::array<std::string_view, 1> kFieldNames{"fragment_id"};
  MORVANE_P2P_RECORD(Ack, fragment_id)
};
struct Error {
  std::string message;
  static constexpr std::array<std::string_view, 1> kFieldNames{"message"};
  MORVANE_P2P_RECORD(Error, message)
};
// `api_port` carries the sender's peer port, never its HTTP API port.
struct Ping {
  std::string peer_id;
  uint16_t api_port = 0;
  static constexpr std::array<std::string_view, 2> kFieldNames{"peer_id", "api_port"};
  MORVANE_P2P_RECORD(Ping, peer_id, api_port)
};
struct Pong {
  std::string peer_id;
  uint16_t api_port = 0;
  uint32_t threshold_days = 0;  // 0 when absent on input
  static constexpr std::array<std::string_view, 3> kFieldNames{"peer_id", "api_port", "threshold_days"};
  MORVANE_P2P_RECORD(Pong, peer_id, api_port, threshold_days)
};
// Carries one Challenge record; written in the positional (array) form, see codec.h.
struct Challenge {
  core::Challenge challenge;
  static constexpr std::array<std::string_view, 4> kFieldNames{"type", "fragment_id", "offset", "length"};
  MORVANE_P2P_RECORD(Challenge, challenge.type, challenge.fragment_id, challenge.offset, challenge.length)
};
struct ChallengeResp {
  ChallengeResponse response;
  static constexpr std::array<std::string_view, 3> kFieldNames{"type", "fragment_id", "data"};
  MORVANE_P2P_RECORD(ChallengeResp, response.type, response.fragment_id, response.data)
};
struct AddPeer {
  uint16_t p2p_port = 0;
  std::string peer_id;
  uint32_t threshold_days = 0;  // 0 when absent on input
  static constexpr std::array<std::string_view, 3> kFieldNames{"p2p_port", "peer_id", "threshold_days"};
  MORVANE_P2P_RECORD(AddPeer, p2p_port, peer_id, threshold_days)
};
struct RemovePeer {
  uint16_t p2p_port = 0;
  static constexpr std::array<std::string_view, 1> kFieldNames{"p2p_port"};
  MORVANE_P2P_RECORD(RemovePeer, p2p_port)
};
struct RelayRequest {
  std::string target_peer_id;
  std::string target_addr;
  static constexpr std::array<std::string_view, 2> kFieldNames{"target_peer_id", "target_addr"};
  MORVANE_P2P_RECORD(RelayRequest, target_peer_id, target_addr)
};
struct RelayAccepted {
  MORVANE_P2P_UNIT(RelayAccepted)
};
struct RelayRejected {
  std::string reason;
  static constexpr std::array<std::string_view, 1> kFieldNames{"reason"};
  MORVANE_P2P_RECORD(RelayRejected, reason)
};
struct DeleteShard {
  std::string fragment_id;
  std::string sender_peer_id;
  static constexpr std::array<std::string_view, 2> kFieldNames{"fragment_id", "sender_peer_id"};
  MORVANE_P2P_RECORD(DeleteShard, fragment_id, sender_peer_id)
};
struct PruneShards {
  std::string owner_peer_id;
  std::vector<std::string> active_fragment_ids;
  static constexpr std::array<std::string_view, 2> kFieldNames{"owner_peer_id", "active_fragment_ids"};
  MORVANE_P2P_RECORD(PruneShards, owner_peer_id, active_fragment_ids)
};
struct PruneAck {
  uint32_t deleted = 0;
  static constexpr std::array<std::string_view, 1> kFieldNames{"deleted"};
  MORVANE_P2P_RECORD(PruneAck, deleted)
};
struct MembershipCheck {
  uint16_t p2p_port = 0;
  static constexpr std::array<std::string_view, 1> kFieldNames{"p2p_port"};
  MORVANE_P2P_RECORD(MembershipCheck, p2p_port)
};
struct MembershipResult {
  bool admitted = false;
  static constexpr std::array<std::string_view, 1> kFieldNames{"admitted"};
  MORVANE_P2P_RECORD(MembershipResult, admitted)
};
struct StoreManifest {
  std::string owner_peer_id;
  Bytes snapshot;
  static constexpr std::array<std::string_view, 2> kFieldNames{"owner_peer_id", "snapshot"};
  MORVANE_P2P_RECORD(StoreManifest, owner_peer_id, snapshot)
};
struct FetchManifest {
  std::string owner_peer_id;
  static constexpr std::array<std::string_view, 1> kFieldNames{"owner_peer_id"};
  MORVANE_P2P_RECORD(FetchManifest, owner_peer_id)
};
struct ManifestSnapshot {
  std::string owner_peer_id;
  Bytes snapshot;
  static constexpr std::array<std::string_view, 2> kFieldNames{"owner_peer_id", "snapshot"};
  MORVANE_P2P_RECORD(ManifestSnapshot, owner_peer_id, snapshot)
};
struct ManifestNotFound {
  std::string owner_peer_id;
  static constexpr std::array<std::string_view, 1> kFieldNames{"owner_peer_id"};
  MORVANE_P2P_RECORD(ManifestNotFound, owner_peer_id)
};
struct FindNode {
  std::string requester_id;
  uint16_t requester_port = 0;
  std::string target_id;
  static constexpr std::array<std::string_view, 3> kFieldNames{"requester_id", "requester_port", "target_id"};
  MORVANE_P2P_RECORD(FindNode, requester_id, requester_port, target_id)
};
// Each pair: (node id as 64 lowercase hex digits, "host:port").
struct FindNodeResponse {
  StringPairs peers;
  static constexpr std::array<std::string_view, 1> kFieldNames{"peers"};
  MORVANE_P2P_RECORD(FindNodeResponse, peers)
};
// `value` is the JSON text of a NodeAnnouncement, carried as bytes.
struct PutValue {
  std::string key;
  Bytes value;
  uint64_t ttl_secs = 0;
  static constexpr std::array<std::string_view, 3> kFieldNames{"key", "value", "ttl_secs"};
  MORVANE_P2P_RECORD(PutValue, key, value, ttl_secs)
};
struct GetValue {
  std::string key;
  static constexpr std::array<std::string_view, 1> kFieldNames{"key"};
  MORVANE_P2P_RECORD(GetValue, key)
};
struct ValueFound {
  std::string key;
  Bytes value;
  static constexpr std::array<std::string_view, 2> kFieldNames{"key", "value"};
  MORVANE_P2P_RECORD(ValueFound, key, value)
};
struct ValueNotFound {
  std::string key;
  static constexpr std::array<std::string_view, 1> kFieldNames{"key"};
  MORVANE_P2P_RECORD(ValueNotFound, key)
};
struct CircuitRegister {
  std::string peer_id;
  uint16_t p2p_port = 0;
  static constexpr std::array<std::string_view, 2> kFieldNames{"peer_id", "p2p_port"};
  MORVANE_P2P_RECORD(CircuitRegister, peer_id, p2p_port)
};
struct CircuitRegistered {
  MORVANE_P2P_UNIT(CircuitRegistered)
};
struct CircuitConnect {
  std::string target_peer_id;
  std::string from_peer_id;
  static constexpr std::array<std::string_view, 2> kFieldNames{"target_peer_id", "from_peer_id"};
  MORVANE_P2P_RECORD(CircuitConnect, target_peer_id, from_peer_id)
};
struct CircuitAccepted {
  MORVANE_P2P_UNIT(CircuitAccepted)
};
struct CircuitConnected {
  std::string from_peer_id;
  static constexpr std::array<std::string_view, 1> kFieldNames{"from_peer_id"};
  MORVANE_P2P_RECORD(CircuitConnected, from_peer_id)
};
struct CircuitRejected {
  std::string reason;
  static constexpr std::array<std::string_view, 1> kFieldNames{"reason"};
  MORVANE_P2P_RECORD(CircuitRejected, reason)
};

// A manifest snapshot too large for one frame travels in parts, each
// answered with Ack {owner_peer_id} before the next is sent. Parts come in
// order from offset 0; the receiver keeps them aside and puts the snapshot in
// place of the owner's previous one only when `total_size` bytes have arrived
// and their BLAKE3 `digest` (64 hex digits) matches. `generation` and
// `created_at` (unix seconds) are the owner's own record of the snapshot,
// kept beside it and given back with it. `data` is the part's bytes in
// URL-safe base64 without padding: a third larger, where an array of numbers
// is more than three times larger.
struct StoreManifestPart {
  std::string owner_peer_id;
  uint64_t generation = 0;
  int64_t created_at = 0;
  uint64_t total_size = 0;
  std::string digest;
  uint64_t offset = 0;
  std::string data;
  static constexpr std::array<std::string_view, 7> kFieldNames{
      "owner_peer_id", "generation", "created_at", "total_size", "digest", "offset", "data"};
  MORVANE_P2P_RECORD(StoreManifestPart, owner_peer_id, generation, created_at, total_size, digest, offset, data)
};
// Asks for the owner's stored snapshot from `offset` on; an offset at or past
// its end asks only for its record.
struct FetchManifestPart {
  std::string owner_peer_id;
  uint64_t offset = 0;
  static constexpr std::array<std::string_view, 2> kFieldNames{"owner_peer_id", "offset"};
  MORVANE_P2P_RECORD(FetchManifestPart, owner_peer_id, offset)
};
// The answer: the snapshot's record and the part from `offset` (base64 as
// above; empty past the end). ManifestNotFound when none is stored.
struct ManifestPart {
  std::string owner_peer_id;
  uint64_t generation = 0;
  int64_t created_at = 0;
  uint64_t total_size = 0;
  std::string digest;
  uint64_t offset = 0;
  std::string data;
  static constexpr std::array<std::string_view, 7> kFieldNames{
      "owner_peer_id", "generation", "created_at", "total_size", "digest", "offset", "data"};
  MORVANE_P2P_RECORD(ManifestPart, owner_peer_id, generation, created_at, total_size, digest, offset, data)
};

// Which of an owner's shards a node hosts, a page at a time in fragment-id
// order: the ids after `after` (empty: from the start). A node whose manifest
// came back from a copy asks this of each peer before it judges any shard an
// orphan.
struct ListHeldShards {
  std::string owner_peer_id;
  std::string after;
  static constexpr std::array<std::string_view, 2> kFieldNames{"owner_peer_id", "after"};
  MORVANE_P2P_RECORD(ListHeldShards, owner_peer_id, after)
};
// The answer: at most kHeldShardsPage ids, ascending, each after the asked
// one; `complete` when no more follow.
struct HeldShards {
  std::string owner_peer_id;
  std::vector<std::string> fragment_ids;
  bool complete = false;
  static constexpr std::array<std::string_view, 3> kFieldNames{"owner_peer_id", "fragment_ids", "complete"};
  MORVANE_P2P_RECORD(HeldShards, owner_peer_id, fragment_ids, complete)
};

// What changed in the owner's snapshot since the one the receiver holds
// (`base_digest`): byte ranges of the new snapshot, which the receiver lays
// over a copy of its stored one cut or grown to `total_size`. `seq` 0 starts
// from the stored snapshot, which must be the base (else Error, and the
// owner sends the whole); further messages add ranges; on the one marked
// `last` the result must match `digest` before it replaces the stored one.
// `generation`, `created_at`, `total_size` and `digest` are as in
// StoreManifestPart. `data` is URL-safe base64 of the ranges, each an offset
// (u64 little-endian), a length (u32 little-endian) and that many bytes.
// Each message is answered with Ack {owner_peer_id} or Error.
struct StoreManifestDelta {
  std::string owner_peer_id;
  std::string base_digest;
  uint64_t generation = 0;
  int64_t created_at = 0;
  uint64_t total_size = 0;
  std::string digest;
  uint64_t seq = 0;
  bool last = false;
  std::string data;
  static constexpr std::array<std::string_view, 9> kFieldNames{
      "owner_peer_id", "base_digest", "generation", "created_at", "total_size", "digest", "seq", "last", "data"};
  MORVANE_P2P_RECORD(StoreManifestDelta, owner_peer_id, base_digest, generation, created_at, total_size, digest, seq,
                     last, data)
};

#undef MORVANE_P2P_RECORD
#undef MORVANE_P2P_UNIT

}  // namespace p2p

// The union; the tag is the alternative's index (0 to 41); later variants
// are only ever added at the end, so older tags keep their numbers.
using P2pMessage = std::variant<
    p2p::StoreShard, p2p::GetShard, p2p::ShardData, p2p::ShardNotFound, p2p::Ack, p2p::Error,
    p2p::Ping, p2p::Pong, p2p::Challenge, p2p::ChallengeResp, p2p::AddPeer, p2p::RemovePeer,
    p2p::RelayRequest, p2p::RelayAccepted, p2p::RelayRejected, p2p::DeleteShard, p2p::PruneShards,
    p2p::PruneAck, p2p::MembershipCheck, p2p::MembershipResult, p2p::StoreManifest,
    p2p::FetchManifest, p2p::ManifestSnapshot, p2p::ManifestNotFound, p2p::FindNode,
    p2p::FindNodeResponse, p2p::PutValue, p2p::GetValue, p2p::ValueFound, p2p::ValueNotFound,
    p2p::CircuitRegister, p2p::CircuitRegistered, p2p::CircuitConnect, p2p::CircuitAccepted,
    p2p::CircuitConnected, p2p::CircuitRejected, p2p::StoreManifestPart, p2p::FetchManifestPart,
    p2p::ManifestPart, p2p::ListHeldShards, p2p::HeldShards, p2p::StoreManifestDelta>;

inline constexpr size_t kP2pVariantCount = std::variant_size_v<P2pMessage>;
static_assert(kP2pVariantCount == 42);

// Most fragment ids in one HeldShards (about 1.2 MB encoded).
inline constexpr size_t kHeldShardsPage = 16384;

// Wire names in tag order.
inline constexpr std::array<std::string_view, kP2pVariantCount> kP2pVariantNames{
    "StoreShard",       "GetShard",          "ShardData",        "ShardNotFound",
    "Ack",              "Error",             "Ping",             "Pong",
    "Challenge",        "ChallengeResp",     "AddPeer",          "RemovePeer",
    "RelayRequest",     "RelayAccepted",     "RelayRejected",    "DeleteShard",
    "PruneShards",      "PruneAck",          "MembershipCheck",  "MembershipResult",
    "StoreManifest",    "FetchManifest",     "ManifestSnapshot", "ManifestNotFound",
    "FindNode",         "FindNodeResponse",  "PutValue",         "GetValue",
    "ValueFound",       "ValueNotFound",     "CircuitRegister",  "CircuitRegistered",
    "CircuitConnect",   "CircuitAccepted",   "CircuitConnected", "CircuitRejected",
    "StoreManifestPart", "FetchManifestPart", "ManifestPart",  "ListHeldShards",
    "HeldShards",       "StoreManifestDelta"};

// The wire name of a message's variant.
inline std::string_view p2p_variant_name(const P2pMessage& m) { return kP2pVariantNames[m.index()]; }

// Tag position of a wire name (exact, case-sensitive), or nothing.
std::optional<size_t> find_p2p_variant(std::string_view name);

}  // namespace morvane::core
