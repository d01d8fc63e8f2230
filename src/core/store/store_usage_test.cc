#include "core/store/store_usage.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "core/store/shard_store.h"
#include "testing/random_data.h"
#include "testing/real_env.h"
#include "testing/temp_root.h"

namespace morvane::core {
namespace {

namespace fs = std::filesystem;

// Only the sizes count here.
Bytes bytes_of(size_t n) { return morvane::testing::random_bytes(n, 1); }

std::string chunk(char c) { return std::string(64, c); }

class StoreUsageTest : public ::testing::Test {
 protected:
  // Whether a shard id is one of the node's own: those starting "aa".
  static bool own(std::string_view id) { return id.starts_with("aa"); }
  ShardStore::SweepResult sweep(int64_t leftover_before = 0) { return store.sweep(own, leftover_before); }

  testing::TempDir dir;
  env::NodeLayout layout = env::NodeLayout::under(dir.path());
  std::shared_ptr<StoreUsage> usage = std::make_shared<StoreUsage>(uint64_t{1} << 30);
  ShardStore store{morvane::testing::real_env(), layout, nullptr, usage};
};

// After writes, replacements and removals of every kind of file, the running
// figures are what a count of the store finds.
TEST_F(StoreUsageTest, RunningSumsMatchARecount) {
  store.store_shard("aa01_0", bytes_of(5000));
  store.store_shard("aa01_1", bytes_of(10));
  store.store_shard("bb02_0", bytes_of(4096), env::Durability::Synced, ShardOwner::Hosted);
  store.store_shard("bb02_1", bytes_of(1), env::Durability::Synced, ShardOwner::Hosted);
  store.store_local_chunk(chunk('a'), bytes_of(9000));
  store.store_local_chunk(chunk('b'), bytes_of(3));
  store.store_manifest_snapshot("cafe", bytes_of(700));
  // Replaced with other sizes, removed, removed twice, never there.
  store.store_shard("aa01_0", bytes_of(20));
  store.store_shard("bb02_0", bytes_of(8193), env::Durability::Synced, ShardOwner::Hosted);
  store.store_local_chunk(chunk('b'), bytes_of(4097));
  store.store_manifest_snapshot("cafe", bytes_of(1));
  store.delete_shard("aa01_1");
  store.delete_shard("aa01_1");
  store.delete_shard("bb02_1", ShardOwner::Hosted);
  store.delete_local_chunk(chunk('a'));
  store.delete_local_chunk(chunk('c'));
  store.delete_shard("aa09_0");

  const StoreFigures running = usage->figures();
  EXPECT_EQ(running.own_shard_bytes, 20u);
  EXPECT_EQ(running.own_shards, 1u);
  EXPECT_EQ(running.hosted_bytes, 8193u);
  EXPECT_EQ(running.hosted_shards, 1u);
  EXPECT_EQ(running.cache_bytes, 4097u);
  EXPECT_EQ(running.cached_chunks, 1u);
  EXPECT_EQ(running.snapshot_bytes, 1u);
  const auto swept = sweep();
  EXPECT_EQ(swept.figures, running);
  EXPECT_EQ(usage->figures(), running);
  EXPECT_TRUE(usage->counted());
}

// A sweep puts right what the figures missed (files written behind the
// store's back, a crash between a write and its count) and removes the
// temporaries interrupted writes left, only old ones once the node runs.
TEST_F(StoreUsageTest, SweepCorrectsDriftAndRemovesLeftovers) {
  store.store_shard("aa01_0", bytes_of(100));
  store.store_local_chunk(chunk('a'), bytes_of(100));
  fs::create_directories(layout.shard_path("bb03_0").parent_path());
  std::ofstream(layout.shard_path("bb03_0"), std::ios::binary) << std::string(300, 'x');
  fs::remove(layout.local_chunk_path(chunk('a')));
  const fs::path old_tmp = layout.shard_path("aa01_0").parent_path() / ".aa01_0.tmp-0011223344ff";
  std::ofstream(old_tmp) << std::string(50, 'y');
  fs::last_write_time(old_tmp, fs::file_time_type::clock::now() - std::chrono::hours(3));
  const fs::path new_tmp = layout.shard_path("aa01_0").parent_path() / ".aa01_1.tmp-0011223344aa";
  std::ofstream(new_tmp) << std::string(50, 'y');
  const fs::path snapshot_part = layout.manifest_snapshot_path("cafe").parent_path() / ".cafe.bin.tmp-00";
  fs::create_directories(snapshot_part.parent_path());
  std::ofstream(snapshot_part) << "z";
  fs::last_write_time(snapshot_part, fs::file_time_type::clock::now() - std::chrono::hours(3));

  const int64_t an_hour_ago =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count() -
      3600;
  const auto swept = sweep(an_hour_ago);
  EXPECT_EQ(swept.leftovers_removed, 1u);
  EXPECT_FALSE(fs::exists(old_tmp));
  EXPECT_TRUE(fs::exists(new_tmp)) << "a write may be on its way";
  EXPECT_TRUE(fs::exists(snapshot_part)) << "the snapshot store's own";
  const StoreFigures f = usage->figures();
  EXPECT_EQ(f.own_shard_bytes, 100u);
  EXPECT_EQ(f.hosted_bytes, 300u);
  EXPECT_EQ(f.hosted_shards, 1u);
  EXPECT_EQ(f.cache_bytes, 0u);
  EXPECT_EQ(f.snapshot_bytes, 1u);
  // Directories (the store, "aa", "bb", "manifests") and files in whole blocks.
  EXPECT_EQ(f.disk_bytes, 4u * 4096 + 4096 + 4096 + 4096 + 4096);

  // At start-up every temporary is a leftover.
  EXPECT_EQ(sweep(std::numeric_limits<int64_t>::max()).leftovers_removed, 1u);
  EXPECT_FALSE(fs::exists(new_tmp));
}

// Writes go on while a sweep walks: whatever the walk saw of them, the
// figures it leaves are those of the store afterwards, and a shard is
// counted in the class its writer gave it, though the list of own ids was
// read before it was written. Each case runs its writes in the walk's first
// class question, in a folder the walk has or has not passed.
TEST_F(StoreUsageTest, SweepKeepsWritesMadeDuringItsWalk) {
  struct Case {
    const char* name;
    std::function<void(ShardStore&)> during;
  };
  const Case cases[] = {
      {"own shard in a new folder",
       [](ShardStore& s) { s.store_shard("cc01_0", bytes_of(700), env::Durability::Synced, ShardOwner::Own); }},
      {"own shard in folders walked and not",
       [](ShardStore& s) {
         s.store_shard("aa01_5", bytes_of(70));
         s.store_shard("ff01_5", bytes_of(90));
         s.store_shard("0001_5", bytes_of(90));
       }},
      {"removals and a hosted shard",
       [](ShardStore& s) {
         s.delete_shard("aa01_0");
         s.delete_shard("bb02_0", ShardOwner::Hosted);
         s.store_shard("dd01_0", bytes_of(5), env::Durability::Synced, ShardOwner::Hosted);
         s.store_local_chunk(chunk('e'), bytes_of(40));
         s.store_manifest_snapshot("beef", bytes_of(3));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir root;
    const auto lay = env::NodeLayout::under(root.path());
    auto use = std::make_shared<StoreUsage>(uint64_t{1} << 30);
    ShardStore s{morvane::testing::real_env(), lay, nullptr, use};
    s.store_shard("aa01_0", bytes_of(100));
    s.store_shard("bb02_0", bytes_of(300), env::Durability::Synced, ShardOwner::Hosted);
    s.store_shard("ee02_0", bytes_of(30), env::Durability::Synced, ShardOwner::Hosted);
    s.store_local_chunk(chunk('a'), bytes_of(10));
    s.sweep(own, 0);  // counted once: the running figures are exact from here

    // Only "aa" ids were own when the list was read.
    bool wrote = false;
    auto listed_own = [&](std::string_view id) {
      if (!wrote) {
        wrote = true;
        c.during(s);
      }
      return id.starts_with("aa");
    };
    const StoreFigures running_before = use->figures();
    s.sweep(listed_own, 0);
    ASSERT_TRUE(wrote);
    const StoreFigures after = use->figures();
    EXPECT_NE(after, running_before);
    // A quiet count with every shard in its writer's class.
    auto by_writer = [](std::string_view id) { return id.starts_with("aa") || id.ends_with("_5") || id == "cc01_0"; };
    ShardStore fresh{morvane::testing::real_env(), lay, nullptr, std::make_shared<StoreUsage>(uint64_t{1} << 30)};
    EXPECT_EQ(after, fresh.sweep(by_writer, 0).figures);
  }
}

// The cache keeps to its bound: the least recently used chunk goes first (a
// read counts as a use), never the one just written; a lower bound applies
// at the next sweep, oldest files first.
TEST_F(StoreUsageTest, ChunkCacheBoundEvictsLeastRecentlyUsed) {
  usage->set_cache_limit(3000);
  store.store_local_chunk(chunk('a'), bytes_of(1000));
  store.store_local_chunk(chunk('b'), bytes_of(1000));
  store.store_local_chunk(chunk('c'), bytes_of(1000));
  store.load_local_chunk(chunk('a'));
  store.store_local_chunk(chunk('d'), bytes_of(1000));
  EXPECT_FALSE(fs::exists(layout.local_chunk_path(chunk('b'))));
  for (char c : {'a', 'c', 'd'}) EXPECT_TRUE(fs::exists(layout.local_chunk_path(chunk(c)))) << c;
  EXPECT_EQ(usage->figures().cache_bytes, 3000u);
  EXPECT_EQ(usage->figures().cached_chunks, 3u);

  // One chunk above the bound on its own stays (it is being used).
  store.store_local_chunk(chunk('e'), bytes_of(5000));
  EXPECT_TRUE(fs::exists(layout.local_chunk_path(chunk('e'))));
  for (char c : {'a', 'c', 'd'}) EXPECT_FALSE(fs::exists(layout.local_chunk_path(chunk(c)))) << c;

  usage->set_cache_limit(1 << 20);
  store.store_local_chunk(chunk('f'), bytes_of(100));
  store.store_local_chunk(chunk('1'), bytes_of(100));
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(layout.local_chunk_path(chunk('e')), now - std::chrono::hours(3));
  fs::last_write_time(layout.local_chunk_path(chunk('1')), now - std::chrono::hours(2));
  fs::last_write_time(layout.local_chunk_path(chunk('f')), now - std::chrono::hours(1));
  usage->set_cache_limit(150);
  EXPECT_EQ(sweep().evicted, 2u);
  EXPECT_TRUE(fs::exists(layout.local_chunk_path(chunk('f'))));
  EXPECT_EQ(usage->figures().cache_bytes, 100u);
}

}  // namespace
}  // namespace morvane::core
