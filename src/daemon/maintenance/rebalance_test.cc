#include "daemon/maintenance/rebalance.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/db/room_refusals.h"
#include "daemon/maintenance/maintenance_test_util.h"
#include "daemon/maintenance/reclaim.h"
#include "daemon/maintenance/store_sweep.h"

namespace morvane::daemon::maintenance {
namespace {

using core::Bytes;
using morvane::testing::random_bytes;
using testing::SyncNode;

class Rebalance : public SyncNode {
 protected:
  Rebalance() : SyncNode(64 * 1024, 4, 2) {}
  void rebalance() { run(rebalance_shards(maintenance_deps(state_))); }
};

// Parity shards kept locally move to peers as uploads place shards: to
// machines holding none of the chunk first, best score first; one machine
// alone takes at most m; data shards stay local.
TEST_F(Rebalance, LocalParityShardsMoveToMachinesWithoutAShardOfTheChunkFirst) {
  const Bytes data = random_bytes(40000, 1);  // one chunk
  push(data, "f");
  const auto rec = record("f");
  ASSERT_EQ(holders("f"), std::vector<std::string>(6, "local"));

  rebalance();  // no peers: nothing read, nothing moved
  EXPECT_EQ(count_of("Rebalance: checking"), 0u);

  // Two entries of one machine, best scored, then another machine.
  auto& a = add_storage_peer("192.0.2.1");
  add_storage_peer("192.0.2.1", 7475);
  add_storage_peer("192.0.2.2");
  rebalance();
  const std::vector<std::string> spread{"local", "local", "local", "local", "192.0.2.1:7474",
                                        "192.0.2.2:7474"};
  EXPECT_EQ(holders("f"), spread);
  EXPECT_TRUE(a.shards.contains(rec.shards[4].fragment_id));
  EXPECT_EQ(count_of("Rebalance: moved shard " + rec.shards[4].fragment_id +
                     " of 'f' local → 192.0.2.1:7474"),
            1u);
  rebalance();  // nothing local is parity any more
  EXPECT_EQ(holders("f"), spread);
  // The copies here stay until every peer holds a manifest naming their new
  // holders; then the reclaim gives them back.
  auto& store = state_->pipeline.get().store();
  EXPECT_NO_THROW(store.load_shard(rec.shards[5].fragment_id));
  run(reclaim_here(reclaim_deps(maintenance_deps(state_))));
  EXPECT_NO_THROW(store.load_shard(rec.shards[5].fragment_id));
  peers_hold_manifest();
  EXPECT_EQ(run(reclaim_here(reclaim_deps(maintenance_deps(state_)))).removed_here, 2u);
  EXPECT_THROW(store.load_shard(rec.shards[5].fragment_id), core::StoreError);
  EXPECT_NO_THROW(store.load_shard(rec.shards[0].fragment_id));
  drop_cache();
  EXPECT_EQ(pull("f"), data);
}

// A machine with three entries holds at most m shards of a chunk, after the
// upload and after any number of rebalances; the rest stay here.
TEST_F(Rebalance, OneMachineTakesAtMostMShardsOfAChunk) {
  for (uint16_t port : {7474, 7475, 7476}) add_storage_peer("192.0.2.1", port);
  const Bytes data = random_bytes(40000, 3);
  push(data, "f");
  for (int pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE(pass);
    const auto h = holders("f");
    EXPECT_EQ(std::count(h.begin(), h.end(), "local"), 4);
    rebalance();
  }
  drop_cache();
  EXPECT_EQ(pull("f"), data);
}

// A peer that refuses the shard leaves it local, to be tried again.
TEST_F(Rebalance, AFailedSendKeepsTheShardLocal) {
  push(random_bytes(40000, 2), "f");
  live_.push_back("192.0.2.9:7474");  // recorded and live, nothing listening
  core::PeerRecord r;
  r.peer_id = std::string(64, '9');
  r.addr = live_.back();
  quota_->upsert_peer(r);
  state_->peers().restore(live_, {});
  sim_.host("192.0.2.9");
  rebalance();
  EXPECT_EQ(holders("f"), std::vector<std::string>(6, "local"));
  // Both parity shards were tried there: one machine may take up to m = 2.
  EXPECT_EQ(count_of("Rebalance: failed to send shard "), 2u);
}

// A peer that refused a shard for room is not offered another until its
// room may have changed (the reclaim freed some there, or a long wait
// ended), in this pass or the next; the others take their shards meanwhile.
TEST_F(Rebalance, APeerThatRefusedForRoomIsNotAskedAgainUntilItsRoomChanges) {
  for (int i = 0; i < 3; ++i) push(random_bytes(40000, 20 + i), "f" + std::to_string(i));
  auto& full = add_storage_peer("192.0.2.1");
  auto& other = add_storage_peer("192.0.2.2");
  full.full = true;
  for (int pass = 0; pass < 3; ++pass) rebalance();
  EXPECT_EQ(full.stores, 1u) << "one refusal, then nothing more";
  EXPECT_EQ(other.shards.size(), 6u) << "every parity shard went to the machine with room";
  EXPECT_EQ(count_of("Rebalance: failed to send shard "), 1u);

  // The other fills up too: a new file's parity shards stay here, and the
  // other refuses the rebalance once.
  other.full = true;
  push(random_bytes(40000, 30), "g");
  rebalance();
  const size_t full_asked = full.stores, other_asked = other.stores;
  // Room made at the first unseen: it is not asked.
  full.full = false;
  rebalance();
  EXPECT_EQ(full.stores, full_asked) << "its room did not change as far as this node knows";
  EXPECT_EQ(other.stores, other_asked);
  // Copies given back there: it is offered shards again.
  run(state_->databases().with_manifest([&](core::Manifest& m) {
    core::room_refusals::room_changed(m.connection(), live_.front());
  }));
  rebalance();
  EXPECT_EQ(full.shards.size(), 2u);
  EXPECT_EQ(other.stores, other_asked);
}

// A pass looks at a budgeted share of the shards kept here, in the order
// they were recorded, and the next pass goes on after it, starting over
// after the last: each file's parity shards move in the pass whose share
// holds them, and a round reaches every file.
TEST_F(Rebalance, EachPassTakesTheNextShareOfTheShardsKeptHere) {
  const std::vector<std::string> files{"f1", "f2", "f3"};
  for (size_t i = 0; i < files.size(); ++i) push(random_bytes(40000, 10 + i), files[i]);  // 6 rows each
  add_storage_peer("192.0.2.1");
  add_storage_peer("192.0.2.2");
  state_->maintenance_state().set_rebalance_budget(8);
  const std::vector<std::string> unmoved(6, "local");
  const auto spread = [&](const std::string& f) { return holders(f) != unmoved; };
  // Rows 1-8: f1's parity shards (5, 6) and two data shards of f2.
  rebalance();
  EXPECT_EQ((std::vector<bool>{spread("f1"), spread("f2"), spread("f3")}), (std::vector<bool>{true, false, false}));
  // Rows 9-16: f2's parity shards and four data shards of f3.
  rebalance();
  EXPECT_EQ((std::vector<bool>{spread("f1"), spread("f2"), spread("f3")}), (std::vector<bool>{true, true, false}));
  // Rows 17-18 end the store; the share goes on from the first row.
  rebalance();
  EXPECT_EQ((std::vector<bool>{spread("f1"), spread("f2"), spread("f3")}), (std::vector<bool>{true, true, true}));
  for (const auto& f : files) {
    const auto h = holders(f);
    EXPECT_EQ(std::count(h.begin(), h.end(), "local"), 4) << f;
  }
}

}  // namespace
}  // namespace morvane::daemon::maintenance
