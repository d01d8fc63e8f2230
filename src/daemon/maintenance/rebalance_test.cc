#include "daemon/maintenance/rebalance.h"

#include <gtest/gtest.h>

#include "daemon/maintenance/maintenance_test_util.h"

namespace morvane::daemon::maintenance {
namespace {

using core::Bytes;
using morvane::testing::random_bytes;
using testing::SyncNode;

class Rebalance : public SyncNode {
 protected:
  Rebalance() : SyncNode(64 * 1024, 4, 2) {}
  void rebalance() { run(rebalance_shards(*state_)); }
};

// Parity shards kept locally move one per eligible peer, best score first;
// a peer holding a shard of the chunk is not eligible again; data shards
// stay local.
TEST_F(Rebalance, LocalParityShardsMoveToPeersWithoutAShardOfTheChunk) {
  const Bytes data = random_bytes(40000, 1);  // one chunk
  push(data, "f");
  const auto rec = record("f");
  ASSERT_EQ(holders("f"), std::vector<std::string>(6, "local"));

  rebalance();  // no peers: nothing read, nothing moved
  EXPECT_EQ(count_of("Rebalance: checking"), 0u);

  auto& a = add_storage_peer("192.0.2.1");
  rebalance();
  const std::vector<std::string> one_peer{"local", "local", "local", "local", "192.0.2.1:7474",
                                          "local"};
  EXPECT_EQ(holders("f"), one_peer);
  EXPECT_TRUE(a.shards.contains(rec.shards[4].fragment_id));
  EXPECT_EQ(count_of("Rebalance: moved shard " + rec.shards[4].fragment_id +
                     " of 'f' local → 192.0.2.1:7474"),
            1u);
  rebalance();  // A holds a shard of the chunk now
  EXPECT_EQ(holders("f"), one_peer);

  add_storage_peer("192.0.2.2");
  rebalance();
  auto two_peers = one_peer;
  two_peers[5] = "192.0.2.2:7474";
  EXPECT_EQ(holders("f"), two_peers);
  auto& store = state_->pipeline.get().store();
  EXPECT_THROW(store.load_shard(rec.shards[5].fragment_id), core::StoreError);
  EXPECT_NO_THROW(store.load_shard(rec.shards[0].fragment_id));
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
  EXPECT_EQ(count_of("Rebalance: failed to send shard "), 1u);
}

}  // namespace
}  // namespace morvane::daemon::maintenance
