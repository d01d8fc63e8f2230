/*
 * Keeps known peers in buckets by XOR distance from the own id and finds those closest to a
 * target. The free functions work on a plain `KBuckets`, while `RoutingTable` runs them inside
 * `table_.read` or `table_.write`. Inserting also limits how many entries one host may hold across
 * the whole table.
 */
#include "daemon/kademlia/routing_table.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <bit>

#include "core/protocol/checks.h"
#include "daemon/logging/logging.h"

namespace morvane::daemon::kademlia {

std::optional<NodeId> parse_node_id(std::string_view text) { return core::parse_node_id(text); }

// The first differing byte decides. Equal distances give false, as sorting requires.
bool compare_xor_distance(const NodeId& target, const RoutingEntry& a, const RoutingEntry& b) {
  for (size_t i = 0; i < target.size(); ++i) {
    const uint8_t da = a.id[i] ^ target[i];
    const uint8_t db = b.id[i] ^ target[i];
    if (da != db) return da < db;
  }
  return false;
}

// The index is the number of leading bits the ids share, so a higher bucket is closer. If byte 0
// is equal and byte 1 differs by 0x10, the result is 8 + 3 = 11.
size_t bucket_index(const NodeId& own, const NodeId& id) {
  for (size_t k = 0; k < own.size(); ++k) {
    const uint8_t x = own[k] ^ id[k];
    if (x != 0) return 8 * k + static_cast<size_t>(std::countl_zero(x));
  }
  return kBucketCount - 1;  // equal ids never get here (callers drop the own id)
}

namespace {

std::string_view host_of(std::string_view addr) {
  // Cutting at the last colon keeps a bracketed IPv6 host whole.
  const size_t colon = addr.rfind(':');
  return colon == std::string_view::npos ? addr : addr.substr(0, colon);
}

// Whether the table already holds kMaxEntriesPerHost entries other than `id`
// on the host of `addr`.
bool host_full(const KBuckets& table, const NodeId& id, std::string_view addr) {
  const auto host = host_of(addr);
  size_t count = 0;
  for (const auto& bucket : table.buckets) {
    for (const auto& e : bucket) {
      if (e.id != id && host_of(e.addr) == host && ++count >= kMaxEntriesPerHost) return true;
    }
  }
  return false;
}

}  // namespace

void insert_routing_entry(KBuckets& table, const NodeId& id, std::string addr) {
  if (id == table.own_id) return;
  const size_t index = bucket_index(table.own_id, id);
  auto& bucket = table.buckets[index];
  for (auto& e : bucket) {
    if (e.id == id) {
      // A known peer may change port freely, but moving to a full host is refused and its old
      // address stays. An update does not change its place in the bucket.
      if (e.addr != addr && host_of(e.addr) != host_of(addr) && host_full(table, id, addr)) return;
      e.addr = std::move(addr);
      return;
    }
  }
  // Checked before the eviction, so a refused peer pushes nobody out. A full bucket then drops its
  // longest-held entry.
  if (host_full(table, id, addr)) return;
  if (bucket.size() >= kBucketSize) bucket.pop_front();
  bucket.push_back(RoutingEntry{std::move(addr), id});
  logger(kTargetKademlia)->debug("kademlia: inserted peer into bucket {}", index);
}

std::vector<RoutingEntry> closest_peers(const KBuckets& table, const NodeId& target, size_t n) {
  // Sorts pointers and copies only the `n` winners; the table must not change meanwhile.
  std::vector<const RoutingEntry*> all;
  for (const auto& bucket : table.buckets)
    for (const auto& e : bucket) all.push_back(&e);
  std::stable_sort(all.begin(), all.end(), [&](const RoutingEntry* a, const RoutingEntry* b) {
    return compare_xor_distance(target, *a, *b);
  });
  std::vector<RoutingEntry> out;
  for (size_t i = 0; i < all.size() && i < n; ++i) out.push_back(*all[i]);
  return out;
}

void RoutingTable::insert(const NodeId& id, std::string addr) {
  table_.write([&](KBuckets& t) { insert_routing_entry(t, id, std::move(addr)); });
}

void RoutingTable::insert_all(const std::vector<std::pair<NodeId, std::string>>& entries) {
  // One write covers the whole batch.
  table_.write([&](KBuckets& t) {
    for (const auto& [id, addr] : entries) insert_routing_entry(t, id, addr);
  });
}

std::vector<RoutingEntry> RoutingTable::closest_peers(const NodeId& target, size_t n) const {
  return table_.read([&](const KBuckets& t) { return kademlia::closest_peers(t, target, n); });
}

size_t RoutingTable::size() const {
  return table_.read([](const KBuckets& t) {
    size_t total = 0;
    for (const auto& b : t.buckets) total += b.size();
    return total;
  });
}

}  // namespace morvane::daemon::kademlia
