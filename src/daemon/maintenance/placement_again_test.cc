#include "daemon/maintenance/placement_again.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "core/env/fault_env.h"
#include "daemon/maintenance/maintenance_test_util.h"

namespace morvane::daemon::maintenance {
namespace {

using core::Bytes;
using morvane::testing::random_bytes;
using p2p::testing::FakePeer;
using testing::StoragePeer;
using testing::SyncNode;

constexpr const char* kA = "192.0.2.1:7474";
constexpr const char* kB = "192.0.2.2:7474";
constexpr const char* kC = "192.0.2.3:7474";

// Chunks of 2 + 1 shards: one machine may hold one shard of each. The
// check and the rebalance look at one file's worth per pass, so whatever
// is put right in one pass beyond that is the placing again's doing.
class PlaceAgain : public SyncNode {
 protected:
  explicit PlaceAgain(core::env::Env& env = morvane::testing::real_env()) : SyncNode(64 * 1024, 2, 1, env) {
    state_->maintenance_state().set_check_budget(1);
    state_->maintenance_state().set_rebalance_budget(1);
  }
  StoragePeer& peer(const std::string& addr) { return storage_.at(addr.substr(0, addr.find(':'))); }
  void restart(const std::string& addr, FakePeer::Script script) {
    peer(addr).fake->stop();
    peer(addr).fake = FakePeer::start(io_, *sim_.host(addr.substr(0, addr.find(':'))), addr, std::move(script));
  }
  template <class F>
  auto on_manifest(F f) {
    return run(state_->databases().with_manifest(std::move(f)));
  }
  uint64_t noted() {
    return on_manifest([](core::Manifest& m) { return m.count_placement_due(); });
  }
  std::vector<std::string> push_files(size_t count) {
    std::vector<std::string> paths;
    for (size_t i = 0; i < count; ++i) {
      data_.push_back(random_bytes(40000, 100 + i));  // one chunk each
      paths.push_back("f" + std::to_string(i));
      push(data_.back(), paths.back());
    }
    return paths;
  }
  // Each chunk has its three shards, no two on one machine, none lost.
  void expect_in_place(const std::vector<std::string>& paths) {
    for (const auto& path : paths) {
      const auto h = holders(path);
      EXPECT_EQ(h.size(), 3u) << path;
      for (const auto& holder : h) {
        EXPECT_NE(holder, "lost") << path;
        EXPECT_EQ(std::count(h.begin(), h.end(), holder), 1) << path << ": two shards on " << holder;
      }
    }
  }
  // Every file reads back with `gone` stopped and no cached chunk.
  void expect_readable_without(const std::string& gone, const std::vector<std::string>& paths) {
    peer(gone).fake->stop();
    drop_cache();
    for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(pull(paths[i]), data_[i]) << paths[i];
  }
  std::vector<Bytes> data_;
};

// A peer that drops every store kept two shards of each chunk here. The next
// pass moves them out, every file at once, and status names the files as
// being placed again meanwhile.
TEST_F(PlaceAgain, ShardsKeptHereAfterAFailedSendMoveOutAtTheNextPass) {
  add_storage_peer("192.0.2.1");
  add_storage_peer("192.0.2.2");
  restart(kA, [](const core::P2pMessage& m) -> std::optional<core::P2pMessage> {
    if (std::holds_alternative<core::p2p::StoreShard>(m)) return std::nullopt;
    return core::p2p::Error{"Unexpected message type"};
  });
  const auto paths = push_files(5);
  EXPECT_EQ(count_of("Storing locally"), 5u);
  for (const auto& path : paths) {
    const auto h = holders(path);
    EXPECT_EQ(std::count(h.begin(), h.end(), "local"), 2) << path;
  }
  EXPECT_EQ(noted(), 5u);
  EXPECT_EQ(on_manifest([](core::Manifest& m) { return m.count_files_placed_again(); }), 5u);

  restart(kA, peer(kA).script());
  sync();
  expect_in_place(paths);
  EXPECT_EQ(noted(), 0u);
  EXPECT_EQ(count_of("Sync: placed again the shards of 5 chunk(s) of 5 file(s) (5 moved off this machine)"), 1u);
  expect_readable_without(kB, paths);
}

// Shards held here that are gone from this disk (the node restored onto a
// new machine) are placed again in one pass, not a budget's worth per pass.
TEST_F(PlaceAgain, ShardsGoneFromThisDiskComeBackInOnePass) {
  add_storage_peer("192.0.2.1");
  add_storage_peer("192.0.2.2");
  const auto paths = push_files(6);
  for (const auto& path : paths) {
    for (const auto& s : record(path).shards) {
      if (s.peer_id == "local") state_->pipeline.get().store().delete_shard(s.fragment_id);
    }
  }
  drop_cache();

  sync();
  EXPECT_EQ(count_of("shard(s) recorded on this machine are not on its disk"), 1u);
  expect_in_place(paths);
  EXPECT_EQ(noted(), 0u);
  sync();
  EXPECT_EQ(count_of("not on its disk"), 1u) << "an idle pass looks over nothing";
  expect_readable_without(kA, paths);
}

// The store's syncs counted: the env comes before the node that uses it.
struct CountedStore {
  core::env::FaultInjectionEnv env{morvane::testing::real_env()};
};

// Shards no peer can take are kept here: a batch of them is written with one
// sync of the store's file system and recorded together, not synced shard by
// shard, and every chunk is whole again after the one pass.
class KeepHere : public CountedStore, public PlaceAgain {
 protected:
  KeepHere() : PlaceAgain(env) {}
};

TEST_F(KeepHere, ShardsKeptHereAreWrittenAsOneBatch) {
  add_storage_peer("192.0.2.1");
  add_storage_peer("192.0.2.2");
  constexpr size_t kFiles = 24;
  const auto paths = push_files(kFiles);
  std::vector<std::string> here;
  for (const auto& path : paths) {
    for (const auto& s : record(path).shards) {
      if (s.peer_id != "local") continue;
      state_->pipeline.get().store().delete_shard(s.fragment_id);
      here.push_back(s.fragment_id);
    }
  }
  ASSERT_EQ(here.size(), kFiles) << "one shard of each chunk is kept here";
  drop_cache();
  using Op = core::env::FaultInjectionEnv::Op;
  const int syncs = env.calls(Op::Sync) + env.calls(Op::SyncDir);

  sync();
  EXPECT_EQ(count_of("shard(s) recorded on this machine are not on its disk"), 1u);
  EXPECT_EQ(count_of("→ now: local"), kFiles);
  EXPECT_LT(env.calls(Op::Sync) + env.calls(Op::SyncDir) - syncs, 6) << "not a sync or two per shard";
  expect_in_place(paths);
  EXPECT_EQ(noted(), 0u);
  for (const auto& id : here) EXPECT_NO_THROW(state_->pipeline.get().store().load_shard(id)) << id;
  expect_readable_without(kA, paths);
}

// A peer removed from the list: its shards, marked lost, are rebuilt for
// every file in one pass.
TEST_F(PlaceAgain, AHoldersLossIsMadeGoodInOnePass) {
  for (auto ip : {"192.0.2.1", "192.0.2.2", "192.0.2.3"}) add_storage_peer(ip);
  const auto paths = push_files(6);
  peer(kC).fake->stop();
  live_.erase(std::find(live_.begin(), live_.end(), kC));
  state_->peers().restore(live_, {});
  EXPECT_EQ(on_manifest([](core::Manifest& m) { return m.mark_peer_shards_lost(kC); }), 6u);
  EXPECT_EQ(noted(), 6u);

  sync();
  expect_in_place(paths);
  EXPECT_EQ(noted(), 0u);
  expect_readable_without(kA, paths);
}

}  // namespace
}  // namespace morvane::daemon::maintenance
