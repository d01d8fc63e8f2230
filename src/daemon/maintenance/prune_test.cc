#include "daemon/maintenance/prune.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include <set>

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
  void prune() {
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
  EXPECT_EQ(count_of("Prune: 192.0.2.1:7474 — 1 orphan shard(s) deleted"), 1u);
  EXPECT_EQ(count_of("Prune: 192.0.2.3:7474 — 1 orphan shard(s) deleted"), 1u);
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

// Uploads and prunes at the same time: no recorded shard is ever lost.
TEST_F(Prune, PrunesDuringUploadsTakeNoFreshShard) {
  for (auto ip : {"192.0.2.1", "192.0.2.2", "192.0.2.3"}) add_storage_peer(ip);
  std::vector<Bytes> data;
  for (int i = 0; i < 4; ++i) data.push_back(random_bytes(200000, 10 + i));
  auto both = [&]() -> awaitable<void> {
    auto uploads = [&]() -> awaitable<void> {
      for (size_t i = 0; i < data.size(); ++i) {
        co_await pipeline::push_file(state_->pipeline.get(), transfer_file(data[i]), "f" + std::to_string(i));
      }
    };
    auto prunes = [&]() -> awaitable<void> {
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

}  // namespace
}  // namespace morvane::daemon::maintenance
