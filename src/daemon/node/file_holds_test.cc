#include "daemon/node/file_holds.h"

#include <gtest/gtest.h>

namespace morvane::daemon {
namespace {

core::FileRecord record_of(const std::string& path, const std::string& chunk, const std::string& holder) {
  core::FileRecord r;
  r.virtual_path = path;
  r.chunks.push_back(core::ChunkRecord{chunk});
  r.shards.push_back(core::ShardRecord{chunk + "_0", chunk, 0, "local"});
  r.shards.push_back(core::ShardRecord{chunk + "_1", chunk, 1, holder});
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
  for (const char* name : {"c1", "c1_0", "c1_1"}) EXPECT_TRUE(holds.keeps(name)) << name;
  EXPECT_FALSE(holds.keeps("c2"));
  const std::vector<std::pair<std::string, std::string>> remote{{"c1_1", "10.0.0.2:9000"}, {"c1_1", "10.0.0.2:9000"}};
  EXPECT_EQ(holds.remote_shards(), remote) << "the holders' shards, not the local ones";

  EXPECT_TRUE(holds.release("a"));
  EXPECT_FALSE(holds.release("a"));
  EXPECT_FALSE(holds.record("a"));
  EXPECT_TRUE(holds.keeps("c1")) << "still held by b";
  now += FileHolds::kLife;
  EXPECT_FALSE(holds.keeps("c1")) << "a hold's time ran out";
  EXPECT_EQ(holds.size(), 0u);

  for (size_t i = 0; i < FileHolds::kMaxHolds; ++i) ASSERT_TRUE(holds.hold(std::to_string(i), core::FileRecord{}));
  EXPECT_FALSE(holds.hold("one more", core::FileRecord{}));
  holds.clear();
  EXPECT_TRUE(holds.hold("one more", core::FileRecord{}));
}

}  // namespace
}  // namespace morvane::daemon
