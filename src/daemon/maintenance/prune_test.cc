#include "daemon/maintenance/prune.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include <set>

#include "core/db/shard_location.h"
#include "core/protocol/codec.h"
#include "daemon/maintenance/maintenance_test_util.h"
#include "daemon/pipeline/pipeline_internal.h"

namespace morvane::daemon::maintenance {
namespace {

using core::Bytes;
using morvane::testing::random_bytes;
using testing::StoragePeer;
using testing::SyncNode;

class Prune : public SyncNode {
 protected:
  // Every live peer holds a copy of the manifest as it is, then the prune.
  void prune() {
    peers_hold_manifest();
    prune_held();
  }
  void prune_held() {
    run(prune_all_peers(maintenance_deps(state_)));
    settle();
  }
  std::set<std::string> recorded_on(const std::string& addr) {
    auto job = [](core::Manifest& m) { return m.list_remote_shards(); };
    std::set<std::string> out;
    for (auto& [id, holder] : run(state_->databases().with_manifest(std::move(job)))) {
      if (holder == addr) out.insert(id);
    }
    return out;
  }
  static std::set<std::string> keys(const StoragePeer& p) {
    std::set<std::string> out;
    for (const auto& [id, b] : p.shards) out.insert(id);
    return out;
  }
};

// Every live peer gets exactly its recorded shards and drops the rest; a
// live peer with none recorded drops everything; a holder outside the live
// list is not asked.
TEST_F(Prune, EachPeerKeepsExactlyItsRecordedShards) {
  auto& a = add_storage_peer("192.0.2.1");
  auto& b = add_storage_peer("192.0.2.2");
  auto& d = add_storage_peer("192.0.2.4");
  push(random_bytes(100000, 1), "f");
  auto& c = add_storage_peer("192.0.2.3");
  live_ = {"192.0.2.1:7474", "192.0.2.2:7474", "192.0.2.3:7474"};
  state_->peers().restore(live_, {});
  a.shards["00ff_0"] = Bytes(10, 1);  // orphans
  c.shards["00ff_1"] = Bytes(10, 1);
  const auto on_d = keys(d);

  prune();
  EXPECT_EQ(keys(a), recorded_on("192.0.2.1:7474"));
  EXPECT_EQ(keys(b), recorded_on("192.0.2.2:7474"));
  EXPECT_FALSE(keys(a).empty());
  EXPECT_TRUE(c.shards.empty());
  ASSERT_EQ(c.prune_lists.size(), 1u);
  EXPECT_TRUE(c.prune_lists[0].empty());
  EXPECT_TRUE(d.prune_lists.empty());
  EXPECT_EQ(keys(d), on_d);
  EXPECT_EQ(count_of("Prune: 192.0.2.1:7474 — 1 orphan shard(s) deleted ("), 1u);
  EXPECT_EQ(count_of("Prune: 192.0.2.3:7474 — 1 orphan shard(s) deleted ("), 1u);
}

TEST_F(Prune, AnUnreachablePeerIsReported) {
  live_ = {"192.0.2.9:7474"};
  state_->peers().restore(live_, {});
  sim_.host("192.0.2.9");
  prune();
  EXPECT_EQ(count_of("Prune: 192.0.2.9:7474 — failed: Connect to 192.0.2.9:7474: "), 1u);
}

// Shards on their way to a peer are in its list, and a send to a peer being
// pruned waits for the peer's answer.
TEST_F(Prune, ShardsInFlightAreKeptAndSendsWaitForThePrune) {
  auto& ledger = state_->pipeline.get().placements();
  auto scope = ledger.open_scope();
  run(scope->before_send("192.0.2.1:7474", "00aa_0"));
  EXPECT_EQ(ledger.begin_prune("192.0.2.1:7474"), std::vector<std::string>{"00aa_0"});
  EXPECT_TRUE(ledger.begin_prune("192.0.2.2:7474").empty());
  bool listed = false;
  auto send = [&]() -> awaitable<void> {
    co_await scope->before_send("192.0.2.1:7474", "00aa_1");
    listed = true;
  };
  asio::co_spawn(io_, send(), asio::detached);
  settle(std::chrono::milliseconds(50));
  EXPECT_FALSE(listed);
  ledger.end_prune("192.0.2.1:7474");
  settle(std::chrono::milliseconds(50));
  EXPECT_TRUE(listed);
  scope.reset();
  EXPECT_TRUE(ledger.begin_prune("192.0.2.1:7474").empty());

  // Through the stage: a listed shard survives at the peer.
  auto& a = add_storage_peer("192.0.2.1");
  ledger.end_prune("192.0.2.1:7474");
  ledger.end_prune("192.0.2.2:7474");
  auto upload = ledger.open_scope();
  run(upload->before_send("192.0.2.1:7474", "00bb_0"));
  a.shards["00bb_0"] = Bytes(10, 1);  // sent, row not yet written
  a.shards["00cc_0"] = Bytes(10, 1);  // an orphan
  prune();
  EXPECT_EQ(keys(a), std::set<std::string>{"00bb_0"});
}

// A peer gets a list only when it may hold something no row names: a pass
// with nothing changed sends none; a removed file, or a shard sent to a
// peer but recorded elsewhere, sends one to the peers concerned.
TEST_F(Prune, OnlyPeersThatMayHoldOrphansGetAList) {
  PruneSchedule::Settings no_spacing;
  no_spacing.min_spacing = PruneSchedule::Duration::zero();
  state_->maintenance_state().prune_schedule().set_settings(no_spacing);
  auto& a = add_storage_peer("192.0.2.1");
  auto& b = add_storage_peer("192.0.2.2");
  auto& c = add_storage_peer("192.0.2.3");
  push(random_bytes(100000, 1), "f");
  push(random_bytes(100000, 2), "g");
  prune();  // the first since start-up: everyone
  for (auto* p : {&a, &b, &c}) ASSERT_EQ(p->prune_lists.size(), 1u);
  prune();
  for (auto* p : {&a, &b, &c}) EXPECT_EQ(p->prune_lists.size(), 1u) << "nothing changed";

  const auto before_on_c = recorded_on("192.0.2.3:7474");
  auto remove = [](core::Manifest& m) { return m.delete_file("f"); };
  run(state_->databases().with_manifest(std::move(remove)));
  prune();
  for (auto [p, ip] : {std::pair{&a, "192.0.2.1"}, {&b, "192.0.2.2"}, {&c, "192.0.2.3"}}) {
    EXPECT_EQ(p->prune_lists.size(), 2u) << ip << " held a shard of the removed file";
    EXPECT_EQ(keys(*p), recorded_on(std::string(ip) + ":7474")) << ip;
  }
  EXPECT_LT(keys(c).size(), before_on_c.size());
  EXPECT_FALSE(keys(c).empty()) << "g's shards stay";
  const size_t after_removal = 6;

  // Sent to a, then recorded elsewhere (or not at all): only a is told.
  auto& ledger = state_->pipeline.get().placements();
  {
    auto scope = ledger.open_scope();
    run(scope->before_send("192.0.2.1:7474", "00ee_0"));
    a.shards["00ee_0"] = Bytes(10, 1);
  }
  const size_t a_lists = a.prune_lists.size();
  prune();
  EXPECT_EQ(a.prune_lists.size(), a_lists + 1);
  EXPECT_FALSE(a.shards.contains("00ee_0"));
  EXPECT_EQ(a.prune_lists.size() + b.prune_lists.size() + c.prune_lists.size(), after_removal + 1);
}

// A list that does not fit a request is not sent at all (cut to fit, it
// would delete what it left out): the peer lists what it holds and only
// what the list lacks is deleted, one by one; said once a day. A peer that
// cannot list keeps everything. A peer whose list fits is pruned as before.
TEST_F(Prune, AListTooLargeForARequestIsNeverSentCut) {
  auto& a = add_storage_peer("192.0.2.1");
  auto& b = add_storage_peer("192.0.2.2");
  a.lists_held = true;
  push(random_bytes(100000, 1), "f");
  auto& d = add_storage_peer("192.0.2.4");
  d.shards["00ff_0"] = Bytes(10, 1);  // an orphan on a peer with nothing recorded
  PruneSchedule::Settings small;
  small.sweep_every = PruneSchedule::Duration::zero();
  // An empty list fits; one naming a shard does not.
  small.max_request_body =
      core::MessageTextCursor(core::P2pMessage{core::p2p::PruneShards{state_->peer_id(), {}}}).size() + 20;
  state_->maintenance_state().prune_schedule().set_settings(small);
  a.shards["00ff_1"] = Bytes(10, 1);  // an orphan the list would remove
  const auto on_a = keys(a), on_b = keys(b);
  ASSERT_FALSE(recorded_on("192.0.2.1:7474").empty());

  prune();
  prune();
  EXPECT_TRUE(a.prune_lists.empty());
  EXPECT_TRUE(b.prune_lists.empty());
  auto a_kept = on_a;
  a_kept.erase("00ff_1");
  EXPECT_EQ(keys(a), a_kept);
  EXPECT_EQ(a.deletes, 1u) << "the orphan, once: the second sweep finds nothing to drop";
  EXPECT_EQ(keys(b), on_b);
  EXPECT_EQ(d.prune_lists.size(), 2u);
  EXPECT_TRUE(d.shards.empty());
  EXPECT_EQ(count_of("Prune: 192.0.2.1:7474 — the list of "), 1u);
  EXPECT_EQ(count_of("Prune: 192.0.2.2:7474 — the list of "), 1u);
  EXPECT_EQ(count_of("Prune: 192.0.2.1:7474 — 1 orphan shard(s) deleted ("), 1u);
  EXPECT_EQ(count_of("Prune: 192.0.2.2:7474 — failed: "), 2u) << "it does not list: it keeps everything";
}

// Uploads and prunes at the same time: no recorded shard is ever lost.
TEST_F(Prune, PrunesDuringUploadsTakeNoFreshShard) {
  for (auto ip : {"192.0.2.1", "192.0.2.2", "192.0.2.3"}) add_storage_peer(ip);
  peers_hold_manifest();
  std::vector<Bytes> data;
  for (int i = 0; i < 4; ++i) data.push_back(random_bytes(200000, 10 + i));
  auto both = [&]() -> awaitable<void> {
    auto uploads = [&]() -> awaitable<void> {
      for (size_t i = 0; i < data.size(); ++i) {
        co_await pipeline::push_file(state_->pipeline.get(), transfer_file(data[i]), "f" + std::to_string(i));
      }
    };
    auto prunes = [&]() -> awaitable<void> {
      // Every call sends its lists, changes or not.
      PruneSchedule::Settings every_time;
      every_time.sweep_every = PruneSchedule::Duration::zero();
      state_->maintenance_state().prune_schedule().set_settings(every_time);
      for (int i = 0; i < 20; ++i) {
        co_await prune_all_peers(maintenance_deps(state_));
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
        co_await t.async_wait(asio::use_awaitable);
      }
    };
    co_await pipeline::detail::both(uploads(), prunes());
  };
  run(both());
  settle();
  for (const auto& [ip, p] : storage_) {
    for (const auto& id : recorded_on(ip + ":7474")) EXPECT_TRUE(p.shards.contains(id)) << id;
  }
  drop_cache();
  for (size_t i = 0; i < data.size(); ++i) EXPECT_EQ(pull("f" + std::to_string(i)), data[i]);
}

// Nothing is pruned until every live peer holds a copy of the manifest from
// this run; then a shard whose row moved away from a peer, or went, stays
// there while some peer's copy may still name it, and goes with the next
// prune once every peer holds one that does not.
TEST_F(Prune, WhatAPeersCopyOfTheManifestMayNameIsKept) {
  auto& a = add_storage_peer("192.0.2.1");
  add_storage_peer("192.0.2.2");
  push(random_bytes(100000, 3), "f");
  push(random_bytes(100000, 4), "g");
  a.shards["00ff_0"] = Bytes(10, 1);  // an orphan no copy names
  PruneSchedule::Settings every_time;
  every_time.sweep_every = PruneSchedule::Duration::zero();
  state_->maintenance_state().prune_schedule().set_settings(every_time);
  prune_held();
  EXPECT_TRUE(a.shards.contains("00ff_0")) << "no peer holds a copy of this run yet";
  EXPECT_EQ(a.prune_lists.size(), 0u);

  peers_hold_manifest();
  const auto before = keys(a);
  auto move_away = [](core::Manifest& m) {
    const core::FileRecord g = m.get_file("g");
    for (const auto& s : g.shards) {
      if (s.peer_id == "192.0.2.1:7474") m.set_shard_holder(s.fragment_id, "lost", std::nullopt);
    }
    m.delete_file("f");
  };
  run(state_->databases().with_manifest(std::move(move_away)));
  EXPECT_TRUE(recorded_on("192.0.2.1:7474").empty());
  prune_held();
  std::set<std::string> expected = before;
  expected.erase("00ff_0");
  EXPECT_EQ(keys(a), expected) << "f's and g's shards stay while a copy names them there";

  peers_hold_manifest();
  prune_held();
  EXPECT_TRUE(a.shards.empty());
}

// A removed version an open reader holds keeps its shards at the peers
// through prunes that no copy of the manifest holds back; once the hold
// goes, the next prune drops them.
TEST_F(Prune, AVersionAReaderHoldsKeepsItsShardsAtThePeers) {
  PruneSchedule::Settings every_time;
  every_time.sweep_every = PruneSchedule::Duration::zero();
  every_time.min_spacing = PruneSchedule::Duration::zero();
  state_->maintenance_state().prune_schedule().set_settings(every_time);
  auto& a = add_storage_peer("192.0.2.1");
  auto& b = add_storage_peer("192.0.2.2");
  push(random_bytes(100000, 5), "f");
  push(random_bytes(100000, 6), "g");
  const auto all_on_a = recorded_on("192.0.2.1:7474");
  auto version = [](core::Manifest& m) { return m.get_file_chunks("f"); };
  ASSERT_TRUE(state_->file_holds().hold("h", run(state_->databases().with_manifest(std::move(version)))));
  auto remove = [](core::Manifest& m) { return m.delete_file("f"); };
  run(state_->databases().with_manifest(std::move(remove)));
  const auto g_on_a = recorded_on("192.0.2.1:7474");
  ASSERT_LT(g_on_a.size(), all_on_a.size()) << "f has shards on a";

  prune();
  EXPECT_EQ(keys(a), all_on_a) << "f's (held) and g's shards";
  EXPECT_FALSE(keys(b).empty());
  ASSERT_TRUE(state_->file_holds().release("h"));
  prune();
  EXPECT_EQ(keys(a), g_on_a);
  EXPECT_EQ(keys(b), recorded_on("192.0.2.2:7474"));
}

// Back from a copy that names a version whose shards were not all found
// (every peer heard), an older version of it may rebuild from shards the copy
// notes as released: those stay at their holders through every prune, while
// what neither a row nor a note names is pruned as usual. Once every version
// named can be rebuilt, the notes go by the usual rule.
TEST_F(Prune, ARestoredCopyNamingWhatCannotBeRebuiltKeepsOnlyWhatItNotes) {
  PruneSchedule::Settings every_time;
  every_time.min_spacing = PruneSchedule::Duration::zero();
  state_->maintenance_state().prune_schedule().set_settings(every_time);
  auto& a = add_storage_peer("192.0.2.1");
  add_storage_peer("192.0.2.2");
  push(random_bytes(100000, 5), "f");
  const auto f_on_a = recorded_on("192.0.2.1:7474");
  push(random_bytes(100000, 6), "g");
  std::set<std::string> g_on_a;
  for (const auto& id : recorded_on("192.0.2.1:7474"))
    if (!f_on_a.contains(id)) g_on_a.insert(id);
  ASSERT_FALSE(g_on_a.empty());
  a.shards["00ff_0"] = Bytes(10, 1);  // named by no row and no note
  auto restored = [this](core::Manifest& m) {
    core::set_location_phase(m.connection(), core::LocationPhase::Locating);
    for (const auto& addr : live_) {
      m.connection().execute("INSERT INTO shard_location_peers (addr, blind) VALUES (?1, 0)", {addr});
      core::record_held_copy(m.connection(), addr, std::nullopt);
    }
    for (const auto& s : m.get_file("f").shards) m.set_shard_holder(s.fragment_id, "lost", std::nullopt);
    m.delete_file("g");  // its shards are noted as released
  };
  run(state_->databases().with_manifest(std::move(restored)));
  prune();
  EXPECT_FALSE(a.shards.contains("00ff_0"));
  for (const auto& id : g_on_a) EXPECT_TRUE(a.shards.contains(id)) << id;
  EXPECT_EQ(count_of("Prune: held"), 0u);

  run(state_->databases().with_manifest([](core::Manifest& m) { m.delete_file("f"); }));
  prune();
  peers_hold_manifest();
  prune_held();
  for (const auto& id : g_on_a) EXPECT_FALSE(a.shards.contains(id)) << "every version named can be rebuilt again";
}

// A restart sends no list to a peer that took the same one within the
// sweep period: only to one whose list changed while the node was down, or
// whose last prune is older than the sweep. An orphan a crash left at a peer
// left be waits for its sweep.
TEST_F(Prune, ARestartSendsAListOnlyWhereTheLastOneIsStale) {
  auto& a = add_storage_peer("192.0.2.1");
  auto& b = add_storage_peer("192.0.2.2");
  auto& c = add_storage_peer("192.0.2.3");
  push(random_bytes(200000, 1), "f");
  prune();
  for (auto* p : {&a, &b, &c}) ASSERT_EQ(p->prune_lists.size(), 1u);
  const auto on_c = recorded_on("192.0.2.3:7474");
  ASSERT_FALSE(on_c.empty());

  // Down: a shard of c moved to b (b's list changes), c's last prune ages
  // past the sweep, a crash left a shard no row names at a and at b. Then
  // the manifest is opened anew and what the daemon kept in memory is gone.
  const std::string moved = *on_c.begin();
  auto meanwhile = [moved](core::Manifest& m) {
    m.connection().execute("UPDATE shards SET peer_id = ?1 WHERE fragment_id = ?2",
                           {std::string("192.0.2.2:7474"), moved});
    m.connection().execute("UPDATE last_prunes SET pruned_at = pruned_at - 2 * 86400 WHERE holder = ?1",
                           {std::string("192.0.2.3:7474")});
    // A peer gone long ago: its note goes with the next one written.
    m.connection().execute(
        "INSERT INTO last_prunes (holder, pruned_at, list_digest) SELECT '192.0.2.77:7474', pruned_at, NULL "
        "FROM last_prunes WHERE holder = ?1",
        {std::string("192.0.2.3:7474")});
  };
  run(state_->databases().with_manifest(std::move(meanwhile)));
  b.shards[moved] = c.shards.at(moved);
  a.shards["00ff_0"] = Bytes(10, 1);
  b.shards["00ff_1"] = Bytes(10, 1);
  state_->databases().install_manifest(std::make_shared<core::Manifest>(
      core::open_manifest(node_->layout().manifest_db_path(), std::string_view(std::string(64, 'a')))));
  MaintenanceState fresh;
  const Deps deps = maintenance_deps(state_);
  const Deps restarted{deps.peer_id,     deps.p2p_port,    deps.env,         deps.layout,       deps.store,
                       deps.databases,   deps.config,      deps.peers,       deps.session_keys, deps.hosted_space,
                       deps.sync_notify, deps.sync_passes, deps.replication, deps.manifest_key, fresh,
                       deps.network,     deps.pipeline,    deps.runtime,     deps.owner};
  for (int pass = 0; pass < 2; ++pass) {
    run(prune_all_peers(restarted));
    settle();
  }
  EXPECT_EQ(a.prune_lists.size(), 1u) << "the same list, taken a moment ago";
  EXPECT_TRUE(a.shards.contains("00ff_0")) << "left for the sweep";
  EXPECT_EQ(b.prune_lists.size(), 2u) << "its list changed";
  EXPECT_EQ(keys(b), recorded_on("192.0.2.2:7474"));
  EXPECT_TRUE(keys(b).contains(moved));
  EXPECT_EQ(c.prune_lists.size(), 2u) << "its last prune is older than the sweep";
  auto noted = [](core::Manifest& m) {
    auto q = m.connection().prepare("SELECT holder FROM last_prunes ORDER BY holder");
    std::vector<std::string> out;
    while (q.step()) out.push_back(q.column_text(0));
    return out;
  };
  EXPECT_EQ(run(state_->databases().with_manifest(std::move(noted))),
            (std::vector<std::string>{"192.0.2.1:7474", "192.0.2.2:7474", "192.0.2.3:7474"}));
}

}  // namespace
}  // namespace morvane::daemon::maintenance
