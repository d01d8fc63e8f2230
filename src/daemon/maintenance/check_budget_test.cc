// What an idle check reads: a pass stays within its budget of bytes however
// large the stored files, a round of passes still reads every shard, and
// the store's files are read without touching their access times.
#include <gtest/gtest.h>

#include <set>

#include "daemon/maintenance/maintenance_test_util.h"
#include "testing/io_counting_env.h"

namespace morvane::daemon::maintenance {
namespace {

using core::Bytes;
using morvane::testing::random_bytes;

// Before the node: the node's files go through it.
struct CountedFiles {
  morvane::testing::IoCountingEnv io{morvane::testing::real_env()};
};

constexpr size_t kChunk = 512 * 1024;  // above what a check reads in one job

class CheckBudget : public CountedFiles, public testing::SyncNode {
 protected:
  CheckBudget() : SyncNode(kChunk, 2, 1, io) {}
};

// Three files of three large chunks each, every shard and the chunk cache on
// this disk (no peers): each chunk costs its cached copy and its three
// shards, about 1.25 MiB, and a budget of 3 MiB takes two chunks a pass. A
// file is larger than a pass, so each is checked in shares, and the next
// pass goes on where the last stopped.
TEST_F(CheckBudget, APassReadsWithinItsBytesAndARoundReadsEveryShard) {
  std::set<std::string> fragments;
  for (uint32_t f = 0; f < 3; ++f) {
    const std::string vpath = "big" + std::to_string(f);
    push(random_bytes(3 * kChunk - 1000, 40 + f), vpath);
    const auto rec = record(vpath);
    ASSERT_EQ(rec.chunks.size(), 3u);
    for (const auto& s : rec.shards) fragments.insert(s.fragment_id);
  }
  ASSERT_EQ(fragments.size(), 27u);
  constexpr uint64_t kBudget = 3u << 20;
  state_->maintenance_state().set_check_budget_bytes(kBudget);
  const auto chunks = layout().chunks_dir();
  for (int pass = 0; pass < 5; ++pass) {
    const uint64_t before = io.read_under(chunks);
    sync();
    const uint64_t read = io.read_under(chunks) - before;
    EXPECT_LE(read, kBudget) << "pass " << pass;
    EXPECT_GT(read, kBudget / 2) << "pass " << pass;
  }
  for (const auto& id : fragments) EXPECT_GT(io.read_under(layout().shard_path(id)), 0u) << id;
  EXPECT_EQ(count_of("UNRECOVERABLE"), 0u);
  EXPECT_EQ(count_of("cannot be read back"), 0u);
  // Checks (and every other read of the store) leave the access times alone.
  const auto with_atime = io.read_with_atime_under(chunks);
  EXPECT_TRUE(with_atime.empty()) << with_atime.front();
}

// A lost shard of a file checked in shares is still found and rebuilt, and
// a file that fits a pass of its own is not split: it waits for the next.
TEST_F(CheckBudget, AShareOfAFileIsRepairedAndAFileThatFitsAPassWaitsForIt) {
  const Bytes a = random_bytes(3 * kChunk - 1000, 60);  // larger than a pass
  push(a, "a");
  push(random_bytes(2 * kChunk - 1000, 61), "b");  // fits a pass of its own
  const auto lost = record("a").shards.back();      // of its third chunk
  ASSERT_TRUE(std::filesystem::remove(layout().shard_path(lost.fragment_id)));
  const auto b_shard = layout().shard_path(record("b").shards.front().fragment_id);
  state_->maintenance_state().set_check_budget_bytes(3u << 20);

  sync();  // the first two chunks of "a"
  EXPECT_FALSE(std::filesystem::exists(layout().shard_path(lost.fragment_id)));
  sync();  // its third chunk; "b" does not fit what is left
  EXPECT_TRUE(std::filesystem::exists(layout().shard_path(lost.fragment_id)));
  EXPECT_EQ(io.read_under(b_shard), 0u);
  sync();  // "b" whole
  EXPECT_GT(io.read_under(b_shard), 0u);
  EXPECT_EQ(count_of("Sync: checking 1 file(s)"), 3u);
  EXPECT_EQ(pull("a"), a);
}

}  // namespace
}  // namespace morvane::daemon::maintenance
