/*
 * Exercises the bucket arithmetic, the insertion rules, the lookup order and the id parser. Cases
 * about eviction and the host cap fill a bare KBuckets to look inside its buckets; the lookup case
 * goes through RoutingTable. Where the own id is all zero, an entry's bucket is the number of
 * leading zero bits in its id.
 */
#include "daemon/kademlia/routing_table.h"

#include <gtest/gtest.h>

namespace morvane::daemon::kademlia {
namespace {

// The tail lands in byte 31, so ids sharing an earlier byte and value stay distinct without
// leaving their bucket.
NodeId id_with(size_t byte, uint8_t value, uint8_t tail = 0) {
  NodeId id{};
  id[byte] = value;
  id[31] |= tail;
  return id;
}

TEST(RoutingTable, BucketIndexCountsTheSharedLeadingBits) {
  const NodeId own{};
  EXPECT_EQ(bucket_index(own, id_with(0, 0x80)), 0u);
  EXPECT_EQ(bucket_index(own, id_with(0, 0x01)), 7u);
  EXPECT_EQ(bucket_index(own, id_with(1, 0x40)), 9u);
  EXPECT_EQ(bucket_index(own, id_with(31, 0x01)), 255u);
  NodeId other_own{};
  other_own.fill(0xFF);
  NodeId id = other_own;
  // 0xFF and 0xFE differ only in the last bit; counting the id's own leading zeros would give 0
  // here.
  id[31] = 0xFE;
  EXPECT_EQ(bucket_index(other_own, id), 255u);
}

TEST(RoutingTable, OwnIdIsNeverInserted) {
  const NodeId own = id_with(3, 0x33);
  KBuckets t(own);
  insert_routing_entry(t, own, "10.0.0.1:7474");
  for (const auto& b : t.buckets) EXPECT_TRUE(b.empty());
}

TEST(RoutingTable, FullBucketDropsTheOldestInsertionEvenIfRefreshed) {
  KBuckets t(NodeId{});
  auto nth = [](int i) { return id_with(0, 0x80, static_cast<uint8_t>(i)); };  // all in bucket 0
  // Each entry has its own host, so the cap of 8 per host cannot interfere with filling all 20
  // places.
  for (int i = 1; i <= 20; ++i) insert_routing_entry(t, nth(i), "h" + std::to_string(i) + ":1");
  // Refreshing id 1 changes its address, keeps its place, and does not save it.
  insert_routing_entry(t, nth(1), "new:1");
  EXPECT_EQ(t.buckets[0].front().addr, "new:1");
  EXPECT_EQ(t.buckets[0].size(), 20u);
  insert_routing_entry(t, nth(21), "h21:1");
  ASSERT_EQ(t.buckets[0].size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(t.buckets[0][i].id, nth(i + 2)) << i;
}

TEST(RoutingTable, OneHostHoldsAtMostItsShare) {
  KBuckets t(NodeId{});
  // Ids rotate through bytes 1 to 4, that is buckets 8, 16, 24 and 32, so no bucket fills up and
  // the limit seen is the host's, counted over the whole table.
  auto nth = [](int i) { return id_with(1 + i % 4, 0x80, static_cast<uint8_t>(i)); };
  auto count_on = [&t](std::string_view host) {
    size_t n = 0;
    for (const auto& b : t.buckets)
      for (const auto& e : b) n += e.addr.rfind(host, 0) == 0;
    return n;
  };
  for (int i = 0; i < 30; ++i) insert_routing_entry(t, nth(i), "192.0.2.9:" + std::to_string(7000 + i));
  EXPECT_EQ(count_on("192.0.2.9:"), kMaxEntriesPerHost);
  // A known id of that host may change its port; another id may not move there.
  insert_routing_entry(t, nth(0), "192.0.2.9:9999");
  EXPECT_EQ(count_on("192.0.2.9:9999"), 1u);
  insert_routing_entry(t, nth(40), "198.51.100.1:7474");
  insert_routing_entry(t, nth(40), "192.0.2.9:7474");
  // The refused move leaves the entry under its old address instead of removing it.
  EXPECT_EQ(count_on("198.51.100.1:"), 1u);
  EXPECT_EQ(count_on("192.0.2.9:"), kMaxEntriesPerHost);
  // Other hosts are not affected.
  for (int i = 50; i < 60; ++i) insert_routing_entry(t, nth(i), "203.0.113." + std::to_string(i) + ":1");
  EXPECT_EQ(count_on("203.0.113."), 10u);
}

TEST(RoutingTable, ClosestPeersNearestFirst) {
  RoutingTable table(NodeId{});
  const NodeId a = id_with(0, 0x80), b = id_with(0, 0x40), c = id_with(0, 0x01);
  table.insert(a, "a:1");
  table.insert(b, "b:1");
  table.insert(c, "c:1");
  auto near_zero = table.closest_peers(NodeId{}, 20);
  ASSERT_EQ(near_zero.size(), 3u);
  EXPECT_EQ(near_zero[0].id, c);
  EXPECT_EQ(near_zero[1].id, b);
  EXPECT_EQ(near_zero[2].id, a);
  // A target equal to an entry's id puts it first; n cuts the list.
  auto near_a = table.closest_peers(a, 2);
  // XOR with a puts c at 0x81 and b at 0xC0 in byte 0, so the cut at 2 drops b.
  ASSERT_EQ(near_a.size(), 2u);
  EXPECT_EQ(near_a[0].id, a);
  // A new address for a known id shows in the answers.
  table.insert(b, "b:2");
  EXPECT_EQ(table.closest_peers(b, 1)[0].addr, "b:2");
  EXPECT_EQ(table.size(), 3u);
}

TEST(RoutingTable, XorDistanceIsStrict) {
  const NodeId target = id_with(0, 0x0F);
  const RoutingEntry near{"n", id_with(0, 0x0E)}, far{"f", id_with(0, 0xF0)};
  EXPECT_TRUE(compare_xor_distance(target, near, far));
  EXPECT_FALSE(compare_xor_distance(target, far, near));
  // Equal distances must compare false, as a sort's ordering requires.
  EXPECT_FALSE(compare_xor_distance(target, near, near));
}

TEST(RoutingTable, ParseNodeId) {
  const std::string lower(64, 'a'), upper(64, 'A');
  std::string mixed = lower;
  mixed[5] = 'F';
  for (const auto& ok : {lower, upper, mixed}) EXPECT_TRUE(parse_node_id(ok).has_value()) << ok;
  EXPECT_EQ((*parse_node_id(upper))[0], 0xAA);
  // The g0 and the blank texts have the right length and fail on their characters alone.
  for (const auto& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(62, 'a') + "g0",
                          std::string(), std::string(64, ' ')})
    EXPECT_FALSE(parse_node_id(bad).has_value()) << bad;
}

}  // namespace
}  // namespace morvane::daemon::kademlia
