#include "daemon/maintenance/shard_location.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>
#include <iostream>

#include "core/db/shard_location.h"
#include "daemon/maintenance/peer_check.h"
#include "daemon/maintenance/prune.h"
#include "daemon/maintenance/replication.h"
#include "daemon/maintenance/sync_pass.h"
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

  // The owner's daemon on a new machine: its disk empty, the copy fetched
  // from a peer in place of its manifest, its peer list the holders the
  // copy names (as the recovery writes it), and nothing in memory.
  Deps recover_owner_from(testing::SimNode& from, const std::vector<std::string>& listed,
                          ManifestReplicationTracker& fresh) {
    std::filesystem::remove_all(owner.node->layout().chunks_dir());
    std::filesystem::create_directories(owner.node->layout().chunks_dir());
    owner.state->peers().restore(listed, {});
    recover_manifest(owner, from.store().load_manifest_snapshot(owner.peer_id), key);
    const Deps d = maintenance_deps(owner.state);
    return Deps{d.peer_id,     d.p2p_port,    d.env,          d.layout,         d.store,
                d.databases,   d.config,      d.peers,        d.session_keys,   d.hosted_space,
                d.sync_notify, d.sync_passes, fresh,          d.manifest_key,   d.maintenance_state,
                d.network,     d.pipeline,    d.runtime,      d.owner};
  }
  // What the recovered daemon does: hears its peers at start-up, then runs
  // its background rounds while the peers run their checks of it.
  void daemon_rounds(const Deps& deps, int rounds) {
    run(hear_restored_copy(deps));
    run(locate_restored_shards(deps));
    for (int i = 0; i < rounds; ++i) {
      for (auto* peer : {&b, &c, &e}) run(run_peer_check(maintenance_deps(peer->state)));
      run(locate_restored_shards(deps));
      run(run_sync_pass(deps));
      run(replicate_manifest(deps));
      let_tasks_run();
    }
  }
  std::optional<core::Bytes> copy_at(testing::SimNode& peer) {
    try {
      return peer.store().load_manifest_snapshot(owner.peer_id);
    } catch (const core::StoreError&) {
      return std::nullopt;
    }
  }

  testing::SimNode& owner;
  testing::SimNode& b;
  testing::SimNode& c;
  testing::SimNode& e;
  core::Key key{};
};

// A stores f1 (its copy reaches B and C), adds D (here E) and stores f2 on
// B, C and D; the next copy reaches only D, as B and C wait out their
// interval. A is lost and recovered from B. D registers itself again: it is
// asked which copy it keeps before it is sent anything, its newer copy is
// named and kept, no copy is sent to any peer and no shard of f2 is pruned
// anywhere, also after a restart; recovered from D next, the node reads f1
// and f2, replaces the older copies and prunes again.
TEST_F(ShardLocation, ANewerCopyAtAPeerThatComesBackByItselfIsKeptUntilTheNodeRecoversFromIt) {
  owner.state->replication().set_timings({1h, 0s, 0s});
  auto deps = maintenance_deps(owner.state);
  const auto f1 = place_file(owner, "f1", {&b, &c}, 1, 1, key);
  run(replicate_manifest(deps));
  const auto copy_bc = copy_at(b);
  ASSERT_TRUE(copy_bc && copy_at(c));
  lists(owner, e);
  const auto f2 = place_file(owner, "f2", {&b, &c, &e}, 1, 2, key);
  run(replicate_manifest(deps));
  const auto copy_d = copy_at(e);
  ASSERT_TRUE(copy_d);
  ASSERT_EQ(copy_at(b), copy_bc) << "B waits for its interval";
  std::map<std::string, std::vector<std::string>> hosted;
  for (auto* peer : {&b, &c, &e}) hosted[peer->addr] = peer->quota->list_hosted_shards(owner.peer_id);
  auto unchanged = [&] {
    for (auto* peer : {&b, &c, &e}) {
      EXPECT_EQ(peer->quota->list_hosted_shards(owner.peer_id), hosted[peer->addr]) << peer->addr;
      for (const auto& id : hosted[peer->addr]) EXPECT_NO_THROW(peer->store().load_shard(id)) << id;
    }
  };

  ManifestReplicationTracker first({0s, 0s, 0s});
  const Deps from_b = recover_owner_from(b, {b.addr, c.addr}, first);
  daemon_rounds(from_b, 2);
  EXPECT_TRUE(owner.state->peers().contains(e.addr)) << "D registered itself again";
  EXPECT_TRUE(logs_.has("[manifest] " + e.addr + " holds a snapshot newer than the restored one")) << logs_.text();
  EXPECT_EQ(copy_at(e), copy_d) << "never overwritten";
  EXPECT_EQ(copy_at(b), copy_bc) << "no copy is sent while it lasts";
  EXPECT_FALSE(logs_.has("orphan shard(s) deleted")) << logs_.text();
  unchanged();
  const auto newer = first.newer_peers(owner.state->peers().list());
  ASSERT_EQ(newer.size(), 1u);
  EXPECT_EQ(newer[0].first, e.addr);
  EXPECT_EQ(unreadable({f1}), std::vector<std::string>{});

  // A restart keeps what was heard: D is not asked again, nor overwritten.
  ManifestReplicationTracker restarted({0s, 0s, 0s});
  const Deps again{from_b.peer_id,     from_b.p2p_port,    from_b.env,          from_b.layout,
                   from_b.store,       from_b.databases,   from_b.config,       from_b.peers,
                   from_b.session_keys, from_b.hosted_space, from_b.sync_notify, from_b.sync_passes,
                   restarted,          from_b.manifest_key, from_b.maintenance_state, from_b.network,
                   from_b.pipeline,    from_b.runtime,     from_b.owner};
  daemon_rounds(again, 1);
  EXPECT_EQ(copy_at(e), copy_d);
  EXPECT_EQ(restarted.newer_peers(owner.state->peers().list()).size(), 1u);
  unchanged();

  // The user recovers from D, as the status and the log say.
  ManifestReplicationTracker second({0s, 0s, 0s});
  const Deps from_d = recover_owner_from(e, {b.addr, c.addr, e.addr}, second);
  daemon_rounds(from_d, 2);
  EXPECT_EQ(unreadable({f1, f2}), std::vector<std::string>{});
  EXPECT_TRUE(second.newer_peers(owner.state->peers().list()).empty());
  EXPECT_NE(copy_at(b), copy_bc) << "the older copies are replaced";
  unchanged();
}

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

// A peer linked just before the loss: the rebalance moved the shards kept
// on the machine to it after the last copy reached B and C, so the copy the
// node comes back from places them on the lost disk and does not name the
// peer. It registers itself again with the recovered node, which asks it
// where the shards are before a pass places any again. A peer's check comes
// within its interval of the node's start, the node's first pass after one
// interval: when the peer comes first, nothing is placed again. (When it
// comes only after that pass, the count is printed.)
TEST_F(ShardLocation, APeerLinkedJustBeforeTheLossIsAskedWhereItsShardsAreOnceItRegistersItself) {
  for (const bool late : {false, true}) {
    SCOPED_TRACE(late ? "the peer registers after the first pass" : "the peer registers first");
    const std::string net = late ? "203.0.113." : "198.51.100.";
    const char tag = late ? '2' : '1';
    auto& a = add_node(net + "1", std::string(63, 'a') + tag);
    auto& pb = add_node(net + "2", std::string(63, 'b') + tag);
    auto& pc = add_node(net + "3", std::string(63, 'c') + tag);
    auto& pd = add_node(net + "4", std::string(63, 'd') + tag);
    for (auto* peer : {&pb, &pc, &pd}) lists(*peer, a);
    for (auto* peer : {&pb, &pc}) lists(a, *peer);
    a.state->session_key().set(key);
    a.state->replication().set_timings({1h, 0s, 0s});
    std::vector<core::FileRecord> files;
    for (int i = 0; i < 8; ++i) files.push_back(place_file(a, "f" + std::to_string(i), {&a, &pb, &pc}, 2, 1, key));
    run(replicate_manifest(maintenance_deps(a.state)));
    const auto copy = pb.store().load_manifest_snapshot(a.peer_id);

    // D is linked and takes the shards kept on A; no copy reaches anyone.
    lists(a, pd);
    for (const auto& f : files) {
      const auto& s = f.shards[0];
      pd.store().store_shard(s.fragment_id, a.store().load_shard(s.fragment_id), core::env::Durability::Synced,
                             core::ShardOwner::Hosted);
      pd.quota->record_hosted_shard(s.fragment_id, a.peer_id);
      a.store().delete_shard(s.fragment_id);
      a.manifest->set_shard_peer(s.fragment_id, pd.addr);
    }

    std::filesystem::remove_all(a.node->layout().chunks_dir());
    std::filesystem::create_directories(a.node->layout().chunks_dir());
    a.state->peers().restore({pb.addr, pc.addr}, {});
    recover_manifest(a, copy, key);
    ManifestReplicationTracker fresh({0s, 0s, 0s});
    const Deps d = maintenance_deps(a.state);
    const Deps deps{d.peer_id,     d.p2p_port,    d.env,          d.layout,         d.store,
                    d.databases,   d.config,      d.peers,        d.session_keys,   d.hosted_space,
                    d.sync_notify, d.sync_passes, fresh,          d.manifest_key,   d.maintenance_state,
                    d.network,     d.pipeline,    d.runtime,      d.owner};
    run(hear_restored_copy(deps));
    run(locate_restored_shards(deps));
    for (int round = 0; round < 2; ++round) {
      if (!late || round > 0) run(run_peer_check(maintenance_deps(pd.state)));
      run(locate_restored_shards(deps));
      run(run_sync_pass(deps));
      run(replicate_manifest(deps));
      let_tasks_run();
    }
    ASSERT_TRUE(a.state->peers().contains(pd.addr));
    size_t placed_again = 0;
    for (const auto& f : files) {
      auto holder = a.manifest->connection().prepare("SELECT peer_id FROM shards WHERE fragment_id = ?1");
      holder.bind(1, f.shards[0].fragment_id);
      if (!holder.step() || holder.column_text(0) != pd.addr) ++placed_again;
    }
    std::cout << "[ measure  ] a peer linked before the loss, registering itself "
              << (late ? "after" : "before") << " the recovered node's first pass: " << placed_again << " of "
              << files.size() << " shard(s) it holds placed again\n";
    if (!late) {
      EXPECT_EQ(placed_again, 0u) << logs_.text();
      EXPECT_EQ(pd.quota->list_hosted_shards(a.peer_id).size(), files.size());
    }
  }
}

}  // namespace
}  // namespace morvane::daemon::maintenance
