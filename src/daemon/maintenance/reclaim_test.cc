#include "daemon/maintenance/reclaim.h"

#include <gtest/gtest.h>

#include "daemon/maintenance/store_sweep.h"
#include "daemon/node/wiring.h"
#include "daemon/pipeline/pipeline.h"
#include "daemon/pipeline/pipeline_test_util.h"
#include "daemon/routes/file_routes.h"

namespace morvane::daemon::maintenance {
namespace {

using core::Bytes;
using morvane::testing::random_bytes;

constexpr size_t kSlice = pipeline::kPatchSliceBytes;

// A node cutting files in 4 MiB chunks of 2 + 1 shards, with one peer that
// takes its share and keeps it in memory.
class GivingBack : public pipeline::testing::PipelineNode {
 protected:
  GivingBack() : PipelineNode(kSlice, 2, 1) {}

  ReclaimDeps deps() { return reclaim_deps(maintenance_deps(state_)); }
  // What the routes leave to a task of their own after they answer; waits
  // for that task too (it holds what it took until it is done).
  void ask_holders() {
    for (int i = 0; i < 500 && (i == 0 || noted() > 0); ++i) {
      run(reclaim_at_peers(deps()));
      run(state_->clock().sleep_for(std::chrono::milliseconds(10)));
    }
  }
  void remove(const std::string& path) { run(handle_delete_file(routes_deps(state_), path)); }
  uint64_t noted() {
    return run(state_->databases().with_manifest([](core::Manifest& m) { return m.count_released(); }));
  }
  // The store's running figures against a count of it.
  void expect_figures_counted() {
    const core::StoreFigures running = state_->store_usage().figures();
    auto store = state_->shard_store();
    auto own = [](std::string_view) { return true; };  // nothing is hosted here
    EXPECT_EQ(store.sweep(own, 0).figures, running);
  }
};

// A file written, rewritten, patched and removed leaves nothing behind, here
// or at the peer; the running figures follow every step.
TEST_F(GivingBack, ReplacedPatchedAndRemovedVersionsLeaveNothing) {
  auto& peer = add_peer("192.0.2.1");
  run(sweep_store(maintenance_deps(state_), true));
  Bytes data = random_bytes(2 * kSlice, 1);
  push(data, "f");
  ASSERT_EQ(peer.shards.size(), 2u);
  ASSERT_EQ(stored_files().size(), 2u * 2 + 2);  // two local shards and a cached chunk per chunk

  data = random_bytes(2 * kSlice, 2);
  push(data, "f");
  ask_holders();
  EXPECT_EQ(peer.shards.size(), 2u);
  EXPECT_EQ(stored_files().size(), 6u);
  expect_figures_counted();

  const Bytes middle = random_bytes(kSlice, 3);
  run(pipeline::patch_chunk(state_->pipeline.get(), middle, "f", 1));
  ask_holders();
  std::copy(middle.begin(), middle.end(), data.begin() + kSlice);
  EXPECT_EQ(peer.shards.size(), 2u);
  EXPECT_EQ(stored_files().size(), 6u);
  EXPECT_EQ(pull("f"), data);
  expect_figures_counted();

  remove("f");
  EXPECT_TRUE(stored_files().empty()) << "copies here go before the answer";
  ask_holders();
  EXPECT_TRUE(peer.shards.empty());
  EXPECT_EQ(noted(), 0u);
  const core::StoreFigures f = state_->store_usage().figures();
  EXPECT_EQ(f.own_shard_bytes + f.cache_bytes + f.hosted_bytes, 0u);
  expect_figures_counted();
}

// A chunk two records share (chunks are named by their content) survives
// the removal of one of them, here and at the peer.
TEST_F(GivingBack, AChunkSharedByTwoFilesSurvivesRemovingOne) {
  auto& peer = add_peer("192.0.2.1");
  const Bytes data = random_bytes(kSlice / 2, 4);
  push(data, "f");
  auto copy = [](core::Manifest& m) {
    core::FileRecord g = m.get_file("f");
    g.virtual_path = "g";
    m.insert_file(g);
  };
  run(state_->databases().with_manifest(copy));
  const auto before = stored_files();
  remove("f");
  ask_holders();
  EXPECT_EQ(stored_files(), before);
  EXPECT_EQ(peer.shards.size(), 1u);
  drop_cache();
  EXPECT_EQ(pull("g"), data);

  remove("g");
  ask_holders();
  EXPECT_TRUE(stored_files().empty());
  EXPECT_TRUE(peer.shards.empty());
}

// A holder that cannot be reached is asked again after a wait that doubles,
// and given up on after kReleaseAttempts asks.
TEST_F(GivingBack, AnUnreachableHolderIsAskedAgainThenGivenUp) {
  auto& peer = add_peer("192.0.2.1");
  push(random_bytes(1000, 5), "f");
  ASSERT_EQ(peer.shards.size(), 1u);
  peer.fake->stop();  // the peer is gone
  // Removed as the route does, without its task at the peers: the asks are
  // counted here one by one.
  run(state_->databases().with_manifest([](core::Manifest& m) { m.delete_file("f"); }));
  EXPECT_EQ(run(reclaim_here(deps())).removed_here, 3u);
  auto set_due = [](core::Manifest& m) { m.connection().exec("UPDATE released SET next_try = 0"); };
  for (uint32_t ask = 1; ask <= kReleaseAttempts; ++ask) {
    const ReclaimCounts c = run(reclaim_at_peers(deps()));
    EXPECT_EQ(c.retried + c.given_up, 1u) << ask;
    EXPECT_EQ(c.given_up, ask == kReleaseAttempts ? 1u : 0u) << ask;
    EXPECT_EQ(run(reclaim_at_peers(deps())).retried, 0u) << "not yet due";
    run(state_->databases().with_manifest(set_due));
  }
  EXPECT_EQ(noted(), 0u);
  EXPECT_EQ(release_retry_delay(1), kReleaseRetrySecs);
  EXPECT_EQ(release_retry_delay(3), 4 * kReleaseRetrySecs);
  EXPECT_EQ(release_retry_delay(100), 86400);
}

}  // namespace
}  // namespace morvane::daemon::maintenance
