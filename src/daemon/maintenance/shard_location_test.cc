#include "daemon/maintenance/shard_location.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>

#include "core/db/shard_location.h"
#include "daemon/maintenance/prune.h"
#include "daemon/maintenance/replication.h"
#include "daemon/maintenance/sim_nodes_test_util.h"
#include "daemon/pipeline/pipeline.h"

namespace morvane::daemon::maintenance {
namespace {

using namespace std::chrono_literals;

class ShardLocation : public testing::SimNodesTest {
 protected:
  ShardLocation()
      : owner(add_node("192.0.2.1", std::string(64, 'a'))),
        b(add_node("192.0.2.2", std::string(64, 'b'))),
        c(add_node("192.0.2.3", std::string(64, 'c'))),
        e(add_node("192.0.2.5", std::string(64, 'e'))) {
    for (auto* peer : {&b, &c, &e}) lists(*peer, owner);
    for (auto* peer : {&b, &c}) lists(owner, *peer);
    owner.state->session_key().set(key);
    owner.state->replication().set_timings({0s, 0s, 0s});
  }

  // Moves one shard of the owner's to the new peer E, as a rebalance or a
  // repair does after the last snapshot: E gets the bytes, the row names E,
  // and the old place no longer has it.
  void move_to_e(const core::FileRecord& f, size_t index, testing::SimNode* from) {
    const auto& s = f.shards[index];
    const auto bytes = from ? from->store().load_shard(s.fragment_id) : owner.store().load_shard(s.fragment_id);
    e.store().store_shard(s.fragment_id, bytes, core::env::Durability::Synced, core::ShardOwner::Hosted);
    e.quota->record_hosted_shard(s.fragment_id, owner.peer_id);
    if (from) {
      from->store().delete_shard(s.fragment_id, core::ShardOwner::Hosted);
      from->quota->remove_hosted_shard(s.fragment_id);
    } else {
      owner.store().delete_shard(s.fragment_id);
    }
    owner.manifest->set_shard_peer(s.fragment_id, e.addr);
  }

  void let_tasks_run() {
    run([]() -> awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
      co_await t.async_wait(asio::use_awaitable);
    }());
  }

  // Pulls every file; the paths that did not come back whole.
  std::vector<std::string> unreadable(const std::vector<core::FileRecord>& files) {
    std::vector<std::string> out;
    const auto dest = (owner.node->dir() / "pulled").string();
    for (const auto& f : files) {
      try {
        if (run(pipeline::pull_file(owner.state->pipeline.get(), f.virtual_path, dest)) != f.blake3_hash)
          out.push_back(f.virtual_path);
      } catch (const std::exception& ex) {
        out.push_back(f.virtual_path + ": " + ex.what());
      }
    }
    return out;
  }

  testing::SimNode& owner;
  testing::SimNode& b;
  testing::SimNode& c;
  testing::SimNode& e;
  core::Key key{};
};

// Shards placed on the owner's own disk or on B when the last snapshot was
// taken, moved to a new peer E after it: once the machine is lost and the
// snapshot comes back, the node learns from its peers where they are, reads
// every file through them, and prunes nothing the manifest's chunks need —
// not before it has heard every peer, and not after.
TEST_F(ShardLocation, ShardsMovedAfterTheSnapshotServeEveryFileAfterARecovery) {
  std::vector<core::FileRecord> files;
  for (int i = 0; i < 4; ++i)
    files.push_back(place_file(owner, "f" + std::to_string(i), {&owner, &b, &c}, 2, 1, key));
  const auto gone = place_file(owner, "gone", {&owner, &b, &c}, 2, 1, key);
  auto deps = maintenance_deps(owner.state);
  run(replicate_manifest(deps));
  ASSERT_TRUE(logs_.has("[manifest] snapshot pushed to " + b.addr)) << logs_.text();
  const auto snapshot = b.store().load_manifest_snapshot(owner.peer_id);
  // Only the copy is marked; the live manifest has nothing to locate.
  EXPECT_EQ(core::location_phase(owner.manifest->connection()), core::LocationPhase::None);

  // After the snapshot: E joins; two local shards and one of B's move there.
  lists(owner, e);
  move_to_e(files[0], 0, nullptr);
  move_to_e(files[1], 0, nullptr);
  move_to_e(files[2], 1, &b);
  // And B lost two: f0 and f2 now read only with what E holds, and "gone"
  // only with its shard on the machine about to be lost.
  for (const core::FileRecord* f : std::initializer_list<const core::FileRecord*>{&files[0], &gone}) {
    b.store().delete_shard(f->shards[1].fragment_id, core::ShardOwner::Hosted);
    b.quota->remove_hosted_shard(f->shards[1].fragment_id);
  }
  const auto on_e = e.quota->list_hosted_shards(owner.peer_id);
  ASSERT_EQ(on_e.size(), 3u);

  // The machine is lost: its disk (shards and chunk cache) with it.
  std::filesystem::remove_all(owner.node->layout().chunks_dir());
  std::filesystem::create_directories(owner.node->layout().chunks_dir());
  recover_manifest(owner, snapshot, key);

  // Settled against the peers' snapshots, it still prunes nothing until it
  // has heard every peer.
  run(replicate_manifest(deps));
  ASSERT_TRUE(logs_.has("pruning resumes")) << logs_.text();
  run(prune_all_peers(deps));
  let_tasks_run();
  EXPECT_TRUE(logs_.has("Prune: held — the restored manifest's shards are still being located"));
  EXPECT_EQ(e.quota->list_hosted_shards(owner.peer_id), on_e);

  run(locate_restored_shards(deps));
  EXPECT_TRUE(logs_.has("Locate: the manifest came back from a copy — 5 shard(s) it placed on this machine are "
                        "not on this disk"))
      << logs_.text();
  // B is heard first: the shard it handed to E is missing until E lists it.
  EXPECT_TRUE(logs_.has("Locate: " + b.addr + " holds 2 shard(s) of this node's chunks — 0 recorded there now; of "
                        "those recorded there before, 0 found at another peer and 3 missing"))
      << logs_.text();
  EXPECT_TRUE(logs_.has("Locate: " + e.addr + " holds 3 shard(s) of this node's chunks — 3 recorded there now"))
      << logs_.text();
  EXPECT_EQ(unreadable(files), std::vector<std::string>{});
  EXPECT_EQ(unreadable({gone}).size(), 1u);

  run(prune_all_peers(deps));
  let_tasks_run();
  EXPECT_FALSE(logs_.has("orphan shard(s) deleted")) << logs_.text();
  EXPECT_EQ(e.quota->list_hosted_shards(owner.peer_id), on_e);
  for (const auto& id : on_e) EXPECT_NO_THROW(e.store().load_shard(id)) << id;
  // The lost machine's shards that no peer holds are gone, and the figures
  // say so: the check names "gone" as missing shards (not as resting on
  // this machine, nor as lost with it: it is lost already), and removing C
  // would cost it.
  core::RecoveryCheck check;
  check.manifest_files_upto = 1 << 20;
  const auto report = owner.manifest->build_recovery_report(check);
  EXPECT_EQ(report.recoverable_files, 4u);
  ASSERT_EQ(report.files.back().virtual_path, "gone");
  EXPECT_EQ(report.files.back().reason, core::unrecoverable::kShardsMissing);
  EXPECT_EQ(report.machine_loss_files, 0u);
  const auto impact = owner.manifest->list_files_on_peer(c.addr);
  EXPECT_EQ(impact.files_at_risk, 4u);  // all but f1, whose shards at E and B survive C
  auto lost = owner.manifest->connection().prepare("SELECT COUNT(*) FROM shards WHERE peer_id = 'lost'");
  ASSERT_TRUE(lost.step());
  EXPECT_EQ(lost.column_count(0), 5u);  // f2's, f3's and gone's local shards, and the two B lost
}

// A peer of an earlier build does not know the question (it closes the
// connection on it, but answers a membership check): it keeps everything it
// holds while the node locates its shards; the others are pruned as usual.
TEST_F(ShardLocation, APeerThatCannotSayWhatItHoldsIsNotPruned) {
  namespace msg = core::p2p;
  const auto old_host = sim_.host("192.0.2.7");
  auto old = p2p::testing::FakePeer::start(
      io_, *old_host, "192.0.2.7:7474",
      [&](const core::P2pMessage& m) -> std::optional<core::P2pMessage> {
        if (std::holds_alternative<msg::ListHeldShards>(m)) return std::nullopt;
        if (std::holds_alternative<msg::MembershipCheck>(m)) return msg::MembershipResult{true};
        if (std::holds_alternative<msg::FetchManifestPart>(m)) return msg::ManifestNotFound{owner.peer_id};
        if (std::holds_alternative<msg::PruneShards>(m)) return msg::PruneAck{0};
        return msg::Ack{owner.peer_id};
      });
  owner.state->peers().add(old->addr(), 64);
  place_file(owner, "f", {&b}, 1, 1, key);
  auto deps = maintenance_deps(owner.state);
  run(replicate_manifest(deps));
  const auto snapshot = b.store().load_manifest_snapshot(owner.peer_id);
  b.store().store_shard("00ee_0", core::Bytes(10, 1), core::env::Durability::Synced, core::ShardOwner::Hosted);
  b.quota->record_hosted_shard("00ee_0", owner.peer_id);
  recover_manifest(owner, snapshot, key);
  run(replicate_manifest(deps));
  ASSERT_TRUE(logs_.has("pruning resumes")) << logs_.text();

  run(locate_restored_shards(deps));
  EXPECT_TRUE(logs_.has("Locate: " + old->addr() + " does not say which shards it holds")) << logs_.text();
  run(prune_all_peers(deps));
  let_tasks_run();
  EXPECT_TRUE(logs_.has("Prune: " + b.addr + " — 1 orphan shard(s) deleted")) << logs_.text();
  for (const auto& m : old->received()) EXPECT_FALSE(std::holds_alternative<msg::PruneShards>(m));
  // It is asked again on the next round, and pruned once it answers.
  run(locate_restored_shards(deps));
  EXPECT_EQ(logs_.count("does not say which shards it holds"), 2u);
}

}  // namespace
}  // namespace morvane::daemon::maintenance
