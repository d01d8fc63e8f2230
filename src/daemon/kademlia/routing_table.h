// The Kademlia routing table: the node's own id and 256 buckets of at most
// 20 nodes (id, peer-protocol address). Bucket i holds the ids that agree
// with the own id in exactly the first i bits (from the most significant bit
// of byte 0). A full bucket drops the entry inserted longest ago; nobody is
// ever asked whether it is alive. In memory only, empty at start-up.
//
// KBuckets is the plain table (the caller holds the lock); RoutingTable is
// the service in AppState that keeps it behind a read-write lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/runtime/runtime.h"

namespace morvane::daemon::kademlia {

using NodeId = std::array<uint8_t, 32>;

inline constexpr size_t kBucketCount = 256;
inline constexpr size_t kBucketSize = 20;  // K
// Entries that share one host (the address before its port) at most: anyone
// may send FindNode under fresh ids, and one machine must not be able to
// fill the table and so stand between this node and everyone else.
inline constexpr size_t kMaxEntriesPerHost = 8;

struct RoutingEntry {
  std::string addr;  // "host:port" as inserted
  NodeId id{};
  bool operator==(const RoutingEntry&) const = default;
};

// 64 hex digits (either case) decoded to a node id; nothing for any other
// length or a non-hex character.
std::optional<NodeId> parse_node_id(std::string_view text);

// Whether `a` is strictly closer to `target` than `b` (XOR distance compared
// as a 256-bit big-endian number).
bool compare_xor_distance(const NodeId& target, const RoutingEntry& a, const RoutingEntry& b);

// The bucket of `id` relative to `own` (0..255); the ids must differ.
size_t bucket_index(const NodeId& own, const NodeId& id);

struct KBuckets {
  explicit KBuckets(const NodeId& own) : own_id(own) {}
  NodeId own_id;
  std::array<std::deque<RoutingEntry>, kBucketCount> buckets;
};

// Adds or refreshes one node: the own id is dropped; a known id gets the new
// address and keeps its place; otherwise it goes to the back of its bucket,
// the front entry leaving a full one. A new entry, or a move to a new
// address, whose host already has kMaxEntriesPerHost entries is dropped.
// Logs DEBUG "kademlia: inserted peer into bucket {}" for a new entry.
void insert_routing_entry(KBuckets& table, const NodeId& id, std::string addr);

// Up to n entries, nearest to `target` first (a stable sort over bucket 0
// first, each bucket front to back).
std::vector<RoutingEntry> closest_peers(const KBuckets& table, const NodeId& target, size_t n);

class RoutingTable {
 public:
  explicit RoutingTable(const NodeId& own_id) : own_id_(own_id), table_(KBuckets(own_id)) {}

  const NodeId& own_id() const { return own_id_; }
  void insert(const NodeId& id, std::string addr);
  // Every pair under one write lock (a bootstrap answer).
  void insert_all(const std::vector<std::pair<NodeId, std::string>>& entries);
  std::vector<RoutingEntry> closest_peers(const NodeId& target, size_t n) const;
  size_t size() const;

 private:
  const NodeId own_id_;
  SharedGuarded<KBuckets> table_;
};

}  // namespace morvane::daemon::kademlia
