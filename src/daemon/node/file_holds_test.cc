#include "daemon/node/file_holds.h"

#include <gtest/gtest.h>

namespace morvane::daemon {
namespace {

core::FileRecord record_of(const std::string& path, const std::string& chunk, const std::string& holder) {
  core::FileRecord r;
  r.virtual_path = path;
  core::ChunkRecord c;
  c.chunk_id = chunk;
  r.chunks.push_back(c);
  for (uint8_t i = 0; i < 2; ++i) {
    core::ShardRecord s;
    s.fragment_id = chunk + "_" + std::to_string(i);
    s.chunk_id = chunk;
    s.shard_index = i;
    s.peer_id = i == 0 ? std::string("local") : holder;
    r.shards.push_back(s);
  }
  return r;
}

// A hold keeps its version's copies (chunk and shard names) until it is
// released or its time runs out; two holds on one chunk keep it until both
// go; the number of holds is bounded.
TEST(FileHolds, KeepCopiesWhileHeldAndNoLonger) {
  auto now = std::chrono::steady_clock::time_point{};
  FileHolds holds([&now] { return now; });
  ASSERT_TRUE(holds.hold("a", record_of("f", "c1", "10.0.0.2:9000")));
  ASSERT_TRUE(holds.hold("b", record_of("g", "c1", "10.0.0.2:9000")));
  EXPECT_FALSE(holds.hold("a", record_of("h", "c2", "10.0.0.3:9000"))) << "an id is one hold";
  EXPECT_EQ(holds.record("a")->virtual_path, "f");
  EXPECT_TRUE(holds.record("a")->shards.empty()) << "what the version is, not where its shards are";
  // Its chunk and every shard of it, whatever the rows said.
  for (const char* name : {"c1", "c1_0", "c1_1", "c1_13"}) EXPECT_TRUE(holds.keeps(name)) << name;
  for (const char* name : {"c2", "c2_0", "c", "c1x_0", "_0"}) EXPECT_FALSE(holds.keeps(name)) << name;
  EXPECT_EQ(holds.chunk_ids(), std::vector<std::string>{"c1"}) << "each chunk once";

  EXPECT_TRUE(holds.release("a"));
  EXPECT_FALSE(holds.release("a"));
  EXPECT_FALSE(holds.record("a"));
  EXPECT_TRUE(holds.keeps("c1")) << "still held by b";
  // An id let go and taken again later runs out on its own time.
  now += FileHolds::kLife / 2;
  ASSERT_TRUE(holds.hold("a", record_of("f", "c3", "10.0.0.2:9000")));
  now += FileHolds::kLife / 2;
  EXPECT_FALSE(holds.keeps("c1")) << "b's time ran out";
  EXPECT_TRUE(holds.keeps("c3")) << "a's has half its time left";
  now += FileHolds::kLife / 2;
  EXPECT_EQ(holds.size(), 0u);

  for (size_t i = 0; i < FileHolds::kMaxHolds; ++i) ASSERT_TRUE(holds.hold(std::to_string(i), core::FileRecord{}));
  EXPECT_FALSE(holds.hold("one more", core::FileRecord{}));
  holds.clear();
  EXPECT_TRUE(holds.hold("one more", core::FileRecord{}));
}

// The chunks of the held versions together are bounded too: a hold past the
// bound is refused until others go (released or run out).
TEST(FileHolds, ChunksHeldTogetherAreBounded) {
  auto now = std::chrono::steady_clock::time_point{};
  FileHolds holds([&now] { return now; }, 2);
  ASSERT_TRUE(holds.hold("a", record_of("f", "c1", "h")));  // one chunk
  ASSERT_TRUE(holds.hold("b", record_of("g", "c2", "h")));
  EXPECT_FALSE(holds.hold("c", record_of("h", "c3", "h")));
  EXPECT_TRUE(holds.release("a"));
  EXPECT_TRUE(holds.hold("c", record_of("h", "c3", "h")));
  EXPECT_FALSE(holds.hold("d", record_of("i", "c4", "h")));
  now += FileHolds::kLife;
  EXPECT_TRUE(holds.hold("d", record_of("i", "c4", "h")));
  EXPECT_TRUE(holds.hold("e", record_of("j", "c5", "h")));
  holds.clear();
  EXPECT_TRUE(holds.hold("f", record_of("k", "c6", "h")));
}

}  // namespace
}  // namespace morvane::daemon
