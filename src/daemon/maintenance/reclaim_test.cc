#include "daemon/maintenance/reclaim.h"

#include <gtest/gtest.h>

#include "core/crypto/crypto.h"
#include "core/db/manifest_snapshot.h"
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
  // Once the peers hold a manifest that no longer names them: the copies
  // here, then the holders'.
  void give_back() {
    peers_hold_manifest();
    run(reclaim_here(deps()));
    ask_holders();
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
  EXPECT_EQ(peer.shards.size(), 4u) << "the old version's wait for the peer's copy of the manifest";
  ask_holders();
  EXPECT_EQ(peer.shards.size(), 4u);
  give_back();
  EXPECT_EQ(peer.shards.size(), 2u);
  EXPECT_EQ(stored_files().size(), 6u);
  expect_figures_counted();

  const Bytes middle = random_bytes(kSlice, 3);
  run(pipeline::patch_chunk(state_->pipeline.get(), middle, "f", 1));
  give_back();
  std::copy(middle.begin(), middle.end(), data.begin() + kSlice);
  EXPECT_EQ(peer.shards.size(), 2u);
  EXPECT_EQ(stored_files().size(), 6u);
  EXPECT_EQ(pull("f"), data);
  expect_figures_counted();

  remove("f");
  EXPECT_EQ(stored_files().size(), 6u) << "the peer's copy of the manifest still names them";
  give_back();
  EXPECT_TRUE(stored_files().empty());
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
  give_back();
  EXPECT_EQ(stored_files(), before);
  EXPECT_EQ(peer.shards.size(), 1u);
  drop_cache();
  EXPECT_EQ(pull("g"), data);

  remove("g");
  give_back();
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
  peers_hold_manifest();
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

// Nothing goes before every listed peer holds a snapshot built after the
// release; a peer that has not is what holds it back, and once it leaves the
// list it does not any more. An empty list holds nothing back.
TEST_F(GivingBack, ReleasedCopiesWaitForEveryListedPeer) {
  auto& a = add_peer("192.0.2.1");
  add_peer("192.0.2.2");
  push(random_bytes(kSlice / 2, 7), "f");
  ASSERT_EQ(a.shards.size(), 1u);
  remove("f");
  const uint64_t notes = noted();
  ASSERT_GT(notes, 0u);
  auto& tracker = state_->replication();
  const uint64_t generation = peers_hold_manifest();
  // Only the first peer took the next snapshot.
  run(state_->databases().with_manifest(
      [&](core::Manifest& m) { core::write_snapshot_info(m.connection(), {generation + 1, 0, false}); }));
  tracker.begin_snapshot(generation + 1, 0);
  tracker.pushed("192.0.2.1:7474", {}, 0);
  EXPECT_EQ(acknowledged_generation(deps()), static_cast<int64_t>(generation));
  push(random_bytes(kSlice / 2, 8), "g");
  const std::string g_chunk = record("g").chunks.at(0).chunk_id;
  remove("g");  // released after the snapshot the second peer lacks
  run(reclaim_here(deps()));
  run(reclaim_at_peers(deps()));
  ASSERT_FALSE(a.shards.empty());
  for (const auto& [id, bytes] : a.shards) EXPECT_EQ(id.substr(0, g_chunk.size()), g_chunk) << "f's went, g's wait";
  EXPECT_GT(noted(), 0u);
  // The second peer leaves the list: the first holds the latest snapshot.
  live_ = {"192.0.2.1:7474"};
  state_->peers().restore(live_, {});
  EXPECT_EQ(acknowledged_generation(deps()), static_cast<int64_t>(generation + 1));
  live_.clear();
  state_->peers().restore(live_, {});
  EXPECT_EQ(acknowledged_generation(deps()), INT64_MAX);
}

// A replacement whose sends one holder refused stays here, too few of its
// shards elsewhere to rebuild it without this machine: the old version stays
// at its holders (and here) through any number of acknowledged snapshots,
// and goes as a removal does once the file is removed.
TEST_F(GivingBack, AReplacementThatStayedHereKeepsTheOldVersionAtItsHolders) {
  auto& a = add_peer("192.0.2.1");
  auto& b = add_peer("192.0.2.2");
  push(random_bytes(kSlice / 2, 10), "f");
  ASSERT_EQ(a.shards.size() + b.shards.size(), 2u) << "the old version can be rebuilt from the peers";
  const auto old_a = a.shards, old_b = b.shards;
  b.full = true;
  push(random_bytes(kSlice / 2, 11), "f");
  for (int round = 0; round < 2; ++round) {
    peers_hold_manifest();
    run(reclaim_released(deps()));
  }
  for (const auto& [id, bytes] : old_a) EXPECT_TRUE(a.shards.contains(id)) << id;
  for (const auto& [id, bytes] : old_b) EXPECT_TRUE(b.shards.contains(id)) << id;
  EXPECT_GT(noted(), 0u);

  // The hold ends at the first look after the removal; its notes wait for
  // a snapshot after that one.
  remove("f");
  give_back();
  give_back();
  EXPECT_TRUE(b.shards.empty());
  EXPECT_TRUE(a.shards.empty());
  EXPECT_EQ(noted(), 0u);
}

// Deletes go per holder over one connection, the holders side by side: a
// holder that cannot be reached costs one failed connect and keeps only its
// own deletes back.
TEST_F(GivingBack, DeletesAreGroupedPerHolderAndAnUnreachableOneDelaysOnlyItsOwn) {
  auto& a = add_peer("192.0.2.1");
  auto& b = add_peer("192.0.2.2");
  push(random_bytes(6 * kSlice, 9), "f");
  ASSERT_GE(a.shards.size(), 3u);
  ASSERT_GE(b.shards.size(), 3u);
  const size_t on_a = a.shards.size(), on_b = b.shards.size();
  b.fake->stop();
  run(state_->databases().with_manifest([](core::Manifest& m) { m.delete_file("f"); }));
  peers_hold_manifest();
  const size_t connections_before = a.fake->connections();
  const ReclaimCounts c = run(reclaim_at_peers(deps()));
  EXPECT_TRUE(a.shards.empty());
  EXPECT_EQ(c.removed_at_peers, on_a);
  EXPECT_LE(a.fake->connections() - connections_before, 1u) << "one connection for all of a's deletes";
  EXPECT_EQ(c.retried, on_b);
  EXPECT_EQ(c.given_up, 0u);
}

// Notes of `files` one-chunk versions (a cached chunk, three shards kept
// here) released at once, with their records: what a reader may hold.
std::vector<core::FileRecord> release_versions(core::Manifest& m, const std::string& prefix, int files) {
  std::vector<core::FileRecord> out;
  for (int i = 0; i < files; ++i) {
    core::FileRecord r;
    r.virtual_path = prefix + std::to_string(i);
    r.blake3_hash = core::blake3_hex(std::string_view("file " + r.virtual_path));
    r.real_size = 100;
    const std::string id = core::blake3_hex(std::string_view(r.virtual_path));
    r.chunks.push_back({id, 0, 100, false, std::string(24, 'f'), 116, 2, 1});
    for (uint8_t k = 0; k < 3; ++k) r.shards.push_back({id + "_" + std::to_string(k), id, k, "local", std::nullopt});
    m.insert_file(r);
    out.push_back(std::move(r));
  }
  for (const auto& r : out) m.delete_file(r.virtual_path);
  return out;
}

// Copies an open reader holds are passed over by the listing itself: more of
// them than one batch holds keep back neither the copies noted after them
// nor the next run's; once the hold goes, they go too.
TEST_F(GivingBack, AHeldVersionDelaysOnlyItsOwnCopies) {
  auto held = [](core::Manifest& m) { return release_versions(m, "held", 200); };  // 800 notes
  const auto versions = run(state_->databases().with_manifest(held));
  for (size_t i = 0; i < versions.size(); ++i)
    ASSERT_TRUE(state_->file_holds().hold("h" + std::to_string(i), versions[i]));
  push(random_bytes(kSlice / 2, 12), "u");
  const auto u_files = stored_files();
  ASSERT_FALSE(u_files.empty());
  run(state_->databases().with_manifest([](core::Manifest& m) { m.delete_file("u"); }));
  const uint64_t u_notes = noted() - 800;

  EXPECT_EQ(run(reclaim_here(deps())).removed_here, u_notes);
  EXPECT_TRUE(stored_files().empty()) << "the copies after the held ones went";
  EXPECT_EQ(noted(), 800u);
  state_->file_holds().clear();
  EXPECT_EQ(run(reclaim_here(deps())).removed_here, 800u);
  EXPECT_EQ(noted(), 0u);
}

// A removal gives back its own copies before it answers, and only those:
// what other work left waiting is the background's.
TEST_F(GivingBack, ARemovalCarriesOutOnlyItsOwnCopies) {
  push(random_bytes(kSlice / 2, 13), "f");
  ASSERT_FALSE(stored_files().empty());
  auto others = [](core::Manifest& m) { release_versions(m, "other", 125); };  // 500 notes
  run(state_->databases().with_manifest(others));
  remove("f");
  EXPECT_TRUE(stored_files().empty());
  EXPECT_EQ(noted(), 500u) << "the others wait for the background";
  EXPECT_EQ(run(reclaim_here(deps())).removed_here, 500u);
}

}  // namespace
}  // namespace morvane::daemon::maintenance
