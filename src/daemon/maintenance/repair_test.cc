#include "daemon/maintenance/repair.h"

#include <gtest/gtest.h>

#include "daemon/maintenance/maintenance_test_util.h"
#include "daemon/maintenance/sync_pass.h"

namespace morvane::daemon::maintenance {
namespace {

using core::Bytes;
using morvane::testing::random_bytes;
using testing::StoragePeer;
using testing::SyncNode;

constexpr const char* kA = "192.0.2.1:7474";
constexpr const char* kB = "192.0.2.2:7474";
constexpr const char* kC = "192.0.2.3:7474";
constexpr const char* kD = "192.0.2.4:7474";

// Four peers, best-scored first: with 2+1 shards, shard i of every chunk
// goes to peer i and D holds nothing.
class Repair : public SyncNode {
 protected:
  Repair() {
    for (auto ip : {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"}) add_storage_peer(ip);
  }
  StoragePeer& peer(const std::string& addr) { return storage_.at(addr.substr(0, addr.find(':'))); }
  // Holders of shard `index` of every chunk.
  std::vector<std::string> holders_of_index(const std::string& vpath, size_t index) {
    std::vector<std::string> out;
    for (const auto& s : record(vpath).shards) {
      if (s.shard_index == index) out.push_back(s.peer_id);
    }
    return out;
  }
  std::optional<std::string> check(const std::string& vpath) {
    return run(check_and_repair_file(*state_, vpath));
  }
};

TEST_F(Repair, APeerStoppedForGoodHasItsShardsRebuiltOnAnother) {
  const Bytes data = random_bytes(150000, 1);  // three chunks
  push(data, "f");
  ASSERT_EQ(holders_of_index("f", 0), std::vector<std::string>(3, kA));
  peer(kA).fake->stop();
  peer(kA).shards.clear();

  sync();
  // Not A (its old holder), not B or C (they hold the chunk's other shards).
  EXPECT_EQ(holders_of_index("f", 0), std::vector<std::string>(3, kD));
  EXPECT_EQ(peer(kD).shards.size(), 3u);
  EXPECT_EQ(count_of(std::string("(was: ") + kA + ") → now: " + kD), 3u);
  drop_cache();
  EXPECT_EQ(pull("f"), data);

  // Settled: the next pass repairs nothing.
  sync();
  EXPECT_EQ(count_of("Sync: repaired shard"), 3u);
}

// A holder that answers challenges with wrong bytes is found, whether the
// chunk's bytes come from the cache (challenge) or from fetched shards.
TEST_F(Repair, CorruptedShardsAreFoundAndReplaced) {
  for (bool cached : {true, false}) {
    SCOPED_TRACE(cached ? "cache kept" : "cache dropped");
    const std::string vpath = cached ? "kept" : "dropped";
    const Bytes data = random_bytes(100000, cached ? 2 : 3);
    push(data, vpath);
    for (const auto& s : record(vpath).shards) {
      if (s.peer_id != kB) continue;
      for (auto& b : peer(kB).shards.at(s.fragment_id)) b ^= 0x5a;
    }
    if (!cached) drop_cache();
    EXPECT_EQ(check(vpath), std::nullopt);
    EXPECT_EQ(holders_of_index(vpath, 1), std::vector<std::string>(2, kD));
    // The repair wrote the cache back.
    auto rec = record(vpath);
    for (const auto& c : rec.chunks) {
      EXPECT_EQ(state_->pipeline.get().store().load_local_chunk(c.chunk_id).size(), c.ciphertext_size);
    }
    drop_cache();
    EXPECT_EQ(pull(vpath), data);
  }
}

// Fewer than k shards left on peers: the verified cache still gives the
// chunk, so every lost shard is re-encoded and placed; without it the chunk
// is reported unrecoverable and left alone.
TEST_F(Repair, FewerThanKShardsLeftAreRebuiltFromTheVerifiedCacheOnly) {
  const Bytes data = random_bytes(100000, 4);  // two chunks
  push(data, "with");
  push(random_bytes(60000, 5), "without");
  for (auto addr : {kA, kB}) {
    peer(addr).fake->stop();
    peer(addr).shards.clear();
  }
  const auto before = holders("without");
  for (const auto& c : record("without").chunks) {
    state_->pipeline.get().store().delete_local_chunk(c.chunk_id);
  }

  EXPECT_EQ(check("without"), std::nullopt);
  EXPECT_EQ(count_of("'without' chunk "), 1u);
  EXPECT_EQ(count_of("UNRECOVERABLE — 1/3 shards available (need 2)"), 1u);
  EXPECT_EQ(holders("without"), before);

  EXPECT_EQ(check("with"), std::nullopt);
  EXPECT_EQ(holders_of_index("with", 0), std::vector<std::string>(2, kD));
  EXPECT_EQ(holders_of_index("with", 1), std::vector<std::string>(2, kD));
  drop_cache();
  peer(kC).shards.clear();  // the file now lives on D's two shards alone
  EXPECT_EQ(pull("with"), data);
}

// With every shard in place and the cache gone, the cache is restored from
// the fetched shards and nothing is sent.
TEST_F(Repair, AMissingCacheIsRestoredFromIntactShards) {
  const Bytes data = random_bytes(100000, 6);
  push(data, "f");
  const auto before = holders("f");
  drop_cache();
  EXPECT_EQ(check("f"), std::nullopt);
  EXPECT_EQ(count_of("Sync: restored missing local chunk for 'f'"), 2u);
  EXPECT_EQ(cached_chunks().size(), 2u);
  EXPECT_EQ(holders("f"), before);
  EXPECT_EQ(count_of("Sync: repaired"), 0u);
  EXPECT_EQ(check("gone"), "File not found: gone");
}

// Lost rows and local rows whose file is gone are rebuilt; with no peer to
// take them they are kept locally.
TEST_F(Repair, WithoutPeersRebuiltShardsAreKeptLocally) {
  state_->peers().restore({}, {});
  const Bytes data = random_bytes(50000, 7);
  push(data, "f");
  auto rec = record("f");
  ASSERT_EQ(holders("f"), std::vector<std::string>(3, "local"));
  state_->pipeline.get().store().delete_shard(rec.shards[0].fragment_id);
  auto lose = [id = rec.shards[2].fragment_id](core::Manifest& m) {
    m.set_shard_peer(id, "lost");
    return 0;
  };
  run(state_->databases().with_manifest(std::move(lose)));
  EXPECT_EQ(check("f"), std::nullopt);
  EXPECT_EQ(holders("f"), std::vector<std::string>(3, "local"));
  EXPECT_EQ(count_of("(was: lost) → now: local"), 1u);
  EXPECT_EQ(count_of("(was: local) → now: local"), 1u);
  drop_cache();
  EXPECT_EQ(pull("f"), data);
}

// A holder and the peer chosen for its rebuilt shards both hang (connections
// taken, never answered): the pass waits for each once, not once per chunk,
// over all its files; with and without the cache (challenges or fetches).
TEST_F(Repair, HungPeersCostAPassOneBoundEachNotOnePerChunk) {
  const Bytes first = random_bytes(150000, 10), second = random_bytes(150000, 11);
  push(first, "first");
  push(second, "second");
  for (auto addr : {kB, kD}) {
    peer(addr).fake->stop();
    sim_.listen_hung(addr);
  }
  for (bool cached : {true, false}) {
    SCOPED_TRACE(cached ? "cache kept" : "cache dropped");
    if (!cached) {
      // The shards the first pass kept here are named as B's again.
      for (auto vpath : {"first", "second"}) {
        for (const auto& s : record(vpath).shards) {
          if (s.shard_index != 1) continue;
          auto back = [id = s.fragment_id](core::Manifest& m) {
            m.set_shard_peer(id, kB);
            return 0;
          };
          run(state_->databases().with_manifest(std::move(back)));
        }
      }
      drop_cache();
    }
    const size_t hung_before = sim_.hung_connections();
    run(run_sync_pass(state_));
    // One for the first ask of B, one for the first rebuilt shard sent to D
    // (six chunks each); the prune tasks the pass leaves running add one each.
    EXPECT_LE(sim_.hung_connections() - hung_before, 4u);
    EXPECT_EQ(holders_of_index("first", 1), std::vector<std::string>(3, "local"));
    EXPECT_EQ(holders_of_index("second", 1), std::vector<std::string>(3, "local"));
  }
  drop_cache();
  EXPECT_EQ(pull("first"), first);
  EXPECT_EQ(pull("second"), second);
}

// What a pass costs on the wire: with the chunk cache in place the check
// asks each holder for a few KiB, not its shard. Stored: 8 MiB in 4 MiB
// chunks of 4+2 shards over six peers.
class CheckTraffic : public SyncNode {
 protected:
  CheckTraffic() : SyncNode(4 << 20, 4, 2) {
    for (int i = 1; i <= 6; ++i) add_storage_peer("192.0.2." + std::to_string(i));
  }
};

TEST_F(CheckTraffic, APassOverIntactFilesMovesAFractionOfAPercent) {
  constexpr uint64_t kStored = 8 << 20;
  push(random_bytes(kStored, 9), "f");
  const uint64_t after_upload = total_traffic();
  sync();
  const uint64_t probing = total_traffic() - after_upload;
  drop_cache();
  sync();  // no cache: every shard is fetched whole, and the cache restored
  const uint64_t fetching = total_traffic() - after_upload - probing;
  const double scale = double(1 << 30) / kStored;
  std::printf("check traffic per pass, scaled to 1 GiB stored: %.1f MB by challenge, "
              "%.1f MB by whole-shard fetch\n",
              probing * scale / 1e6, fetching * scale / 1e6);
  EXPECT_LT(probing, kStored / 100);
  EXPECT_GT(fetching, kStored * 3 / 2);
  EXPECT_EQ(count_of("Sync: repaired"), 0u);
}

}  // namespace
}  // namespace morvane::daemon::maintenance
