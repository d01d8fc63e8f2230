#include "daemon/maintenance/repair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "daemon/maintenance/maintenance_test_util.h"
#include "core/env/clock.h"
#include "daemon/maintenance/sync_pass.h"
#include "daemon/pipeline/pipeline_internal.h"

namespace morvane::daemon::maintenance {
namespace {

using core::Bytes;
using morvane::testing::random_bytes;
using testing::StoragePeer;
using testing::SyncNode;
using p2p::testing::FakePeer;

constexpr const char* kA = "192.0.2.1:7474";
constexpr const char* kB = "192.0.2.2:7474";
constexpr const char* kC = "192.0.2.3:7474";
constexpr const char* kD = "192.0.2.4:7474";

// Four peers on four hosts: with 2+1 shards, each chunk's three shards go to
// three of them, each chunk starting one peer further on.
class Repair : public SyncNode {
 protected:
  Repair() {
    for (auto ip : {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"}) add_storage_peer(ip);
  }
  StoragePeer& peer(const std::string& addr) { return storage_.at(addr.substr(0, addr.find(':'))); }
  // The failure text, or nothing when the check ran to its end.
  std::optional<std::string> check(const std::string& vpath) {
    auto checked = run(check_and_repair_file(maintenance_deps(state_), vpath));
    if (checked.ok()) return std::nullopt;
    return checked.failure;
  }
  // Rows of the file held at `addr`.
  size_t held_at(const std::string& vpath, const std::string& addr) {
    const auto h = holders(vpath);
    return static_cast<size_t>(std::count(h.begin(), h.end(), addr));
  }
  // No two shards of a chunk on one peer.
  void expect_spread(const std::string& vpath) {
    const auto rec = record(vpath);
    for (const auto& c : rec.chunks) {
      std::set<std::string> seen;
      for (const auto& s : rec.shards) {
        if (s.chunk_id != c.chunk_id || s.peer_id == "local") continue;
        EXPECT_TRUE(seen.insert(s.peer_id).second) << vpath << ": two shards of a chunk on " << s.peer_id;
      }
    }
  }
};

TEST_F(Repair, APeerStoppedForGoodHasItsShardsRebuiltOnAnother) {
  const Bytes data = random_bytes(150000, 1);  // three chunks
  push(data, "f");
  const size_t on_a = held_at("f", kA);
  ASSERT_GT(on_a, 0u);
  peer(kA).fake->stop();
  peer(kA).shards.clear();

  sync();
  // Not A (its old holder), and never beside another shard of the chunk:
  // each chunk's free peer takes it.
  EXPECT_EQ(held_at("f", kA), 0u);
  EXPECT_EQ(held_at("f", "local"), 0u);
  expect_spread("f");
  EXPECT_EQ(count_of(std::string("(was: ") + kA + ") → now: 192.0.2."), on_a);
  drop_cache();
  EXPECT_EQ(pull("f"), data);

  // Settled: the next pass repairs nothing.
  sync();
  EXPECT_EQ(count_of("Sync: repaired shard"), on_a);
}

// A shard is rebuilt only when its holder shows it lost it: a connect that
// failed on this machine, or a holder heard from lately that does not answer
// now, moves nothing; a holder that answers without the shard loses it.
TEST_F(Repair, OnlyAShownLossIsRepaired) {
  for (bool cached : {true, false}) {
    SCOPED_TRACE(cached ? "challenged" : "fetched whole");
    const std::string vpath = cached ? "kept" : "dropped";
    push(random_bytes(100000, cached ? 8 : 9), vpath);
    const auto before = holders(vpath);
    const int64_t now = core::env::unix_seconds(state_->env());
    for (const char* addr : {kA, kB, kC, kD}) quota_->set_last_seen(addr, now - 60);
    if (!cached) drop_cache();
    const size_t repaired_before = count_of("Sync: repaired shard");

    sim_.starve_local_ports(kOwnAddr);
    EXPECT_EQ(check(vpath), std::nullopt);
    sim_.starve_local_ports(kOwnAddr, false);
    peer(kA).fake->stop();
    EXPECT_EQ(check(vpath), std::nullopt);
    EXPECT_EQ(holders(vpath), before);
    EXPECT_EQ(count_of("Sync: repaired shard"), repaired_before);
    peer(kA).fake = FakePeer::start(io_, *sim_.host("192.0.2.1"), kA, peer(kA).script());

    const size_t on_b = held_at(vpath, kB);
    ASSERT_GT(on_b, 0u);
    peer(kB).shards.clear();
    EXPECT_EQ(check(vpath), std::nullopt);
    EXPECT_EQ(held_at(vpath, kB), 0u);
    EXPECT_EQ(count_of("Sync: repaired shard") - repaired_before, on_b);
    for (size_t i = 0; i < before.size(); ++i) {
      if (before[i] != kB) {
        EXPECT_EQ(holders(vpath)[i], before[i]);
      }
    }
  }
}

// Holders heard from lately that stay silent keep their shards while the
// chunk is readable without them; when too few answer to read it back, the
// cached chunk's shards are placed again and the file reads without them.
TEST_F(Repair, AChunkTooFewAnswerForIsPlacedAgainFromTheCache) {
  const Bytes data = random_bytes(150000, 4);  // three chunks
  push(data, "f");
  const int64_t now = core::env::unix_seconds(state_->env());
  for (const char* addr : {kA, kB, kC, kD}) quota_->set_last_seen(addr, now - 60);
  peer(kA).fake->stop();
  EXPECT_EQ(check("f"), std::nullopt);
  EXPECT_EQ(count_of("Sync: repaired shard"), 0u);

  peer(kB).fake->stop();
  EXPECT_EQ(check("f"), std::nullopt);
  EXPECT_GT(count_of("Sync: repaired shard"), 0u);
  drop_cache();
  EXPECT_EQ(pull("f"), data);
}

// Two shards of one chunk rebuilt at once go to two machines, not both to
// the best-scored free peer; with one machine free, the second stays here.
TEST_F(Repair, RebuiltShardsOfAChunkGoToDistinctMachines) {
  push(random_bytes(40000, 12), "f");  // one chunk, on three of the four peers
  const auto before = holders("f");
  for (size_t i = 0; i < 2; ++i) {
    peer(before[i]).fake->stop();
    peer(before[i]).shards.clear();
  }
  sync();
  const auto after = holders("f");
  EXPECT_EQ(after[2], before[2]);
  std::set<std::string> free_peers{kA, kB, kC, kD};
  for (const auto& h : before) free_peers.erase(h);
  ASSERT_EQ(free_peers.size(), 1u);
  // The one free peer takes one, the stopped ones nothing, and the other
  // stays here: the last peer holds one already and m is 1.
  EXPECT_EQ(std::set<std::string>({after[0], after[1]}),
            std::set<std::string>({*free_peers.begin(), "local"}));
  expect_spread("f");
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
    const size_t on_b = held_at(vpath, kB);
    ASSERT_GT(on_b, 0u);
    const std::string moved = std::string("(was: ") + kB + ") → now: 192.0.2.";
    const size_t moved_before = count_of(moved);
    EXPECT_EQ(check(vpath), std::nullopt);
    EXPECT_EQ(held_at(vpath, kB), 0u);
    EXPECT_EQ(count_of(moved) - moved_before, on_b);
    expect_spread(vpath);
    // The repair left the cache as it was.
    EXPECT_EQ(cached_chunks().size(), cached ? record(vpath).chunks.size() : 0u);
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
  // Two of the three holders of "without" go away.
  const auto before = holders("without");
  for (size_t i = 0; i < 2; ++i) {
    peer(before[i]).fake->stop();
    peer(before[i]).shards.clear();
  }
  for (const auto& c : record("without").chunks) {
    state_->pipeline.get().store().delete_local_chunk(c.chunk_id);
  }

  EXPECT_EQ(check("without"), std::nullopt);
  EXPECT_EQ(count_of("'without' chunk "), 1u);
  EXPECT_EQ(count_of("UNRECOVERABLE — 1/3 shards available (need 2)"), 1u);
  EXPECT_EQ(holders("without"), before);

  EXPECT_EQ(check("with"), std::nullopt);
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(held_at("with", before[i]), 0u);
  expect_spread("with");
  drop_cache();
  EXPECT_EQ(pull("with"), data);
}

// An unreadable file is told when it turns so and when it reads again, not
// once per chunk per check. A chunk a removal released while its check ran
// (its shards already gone at the holders) is neither called unreadable nor
// placed again, whether its cached copy is still here or not.
TEST_F(Repair, AnUnreadableFileIsToldOnceAndAReleasedChunkNotAtAll) {
  push(random_bytes(100000, 11), "f");  // two chunks
  std::map<std::string, std::map<std::string, Bytes>> kept;
  for (const char* addr : {kA, kB, kC, kD}) kept[addr] = std::exchange(peer(addr).shards, {});
  drop_cache();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(check("f"), std::nullopt);
  EXPECT_EQ(count_of("UNRECOVERABLE"), 6u) << "per chunk at DEBUG only";
  EXPECT_EQ(count_of("Sync: 'f' cannot be read back: 2 of 2 chunk(s) lack the shards they need"), 1u);
  for (const char* addr : {kA, kB, kC, kD}) peer(addr).shards = kept[addr];
  for (int i = 0; i < 2; ++i) EXPECT_EQ(check("f"), std::nullopt);
  EXPECT_EQ(count_of("Sync: 'f' reads back again"), 1u);

  auto deps = maintenance_deps(state_);
  for (bool cached : {true, false}) {
    SCOPED_TRACE(cached ? "cached" : "not cached");
    push(random_bytes(40000, cached ? 12 : 13), "g");
    if (!cached) drop_cache();
    auto stale = run(read_file_records(deps, {"g"}));
    const std::string chunk_id = stale.front()->chunks.front().chunk_id;
    run(state_->databases().with_manifest([](core::Manifest& m) { return m.delete_file("g"); }));
    for (const char* addr : {kA, kB, kC, kD}) peer(addr).shards.clear();  // as the reclaim would
    const size_t repaired = count_of("Sync: repaired shard");
    pipeline::detail::StalledPeers stalled(state_->clock(), std::chrono::seconds(1));
    auto checked = run(check_and_repair_record(deps, std::move(stale.front()), stalled, nullptr));
    EXPECT_TRUE(checked.ok()) << checked.failure;
    EXPECT_EQ(count_of("Sync: repaired shard"), repaired);
    for (const char* addr : {kA, kB, kC, kD}) EXPECT_TRUE(peer(addr).shards.empty()) << addr;
    EXPECT_EQ(count_of("'g' cannot be read back"), 0u);
    EXPECT_EQ(count_of("'g' chunk " + chunk_id + " UNRECOVERABLE"), 0u);
    EXPECT_EQ(count_of("'g' chunk " + chunk_id + " was released during its check"), 1u);
  }
}

// The check never fills the cache: with every shard in place and the cache
// gone, the chunk rebuilt to check it is dropped, nothing is sent, and no
// line is told per chunk; a repair leaves the cache as it was too.
TEST_F(Repair, TheCheckLeavesAMissingCacheEmpty) {
  const Bytes data = random_bytes(100000, 6);
  push(data, "f");
  const auto before = holders("f");
  drop_cache();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(check("f"), std::nullopt);
  EXPECT_EQ(count_of("restored missing local chunk"), 0u);
  EXPECT_TRUE(cached_chunks().empty());
  EXPECT_EQ(holders("f"), before);
  EXPECT_EQ(count_of("Sync: repaired"), 0u);

  const std::string on_a = record("f").shards.front().peer_id;
  peer(on_a).fake->stop();
  peer(on_a).shards.clear();
  auto lose = [on_a](core::Manifest& m) { return m.mark_peer_shards_lost(on_a); };
  run(state_->databases().with_manifest(std::move(lose)));
  EXPECT_EQ(check("f"), std::nullopt);
  EXPECT_GT(count_of("Sync: repaired"), 0u);
  EXPECT_TRUE(cached_chunks().empty());
  EXPECT_EQ(pull("f"), data);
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

// Shards kept here are read for the check as the peers' are challenged: a
// damaged or missing one is rebuilt, from the cache or from the others.
TEST_F(Repair, DamagedLocalShardsAreFoundWithOrWithoutTheCache) {
  state_->peers().restore({}, {});
  for (bool cached : {true, false}) {
    SCOPED_TRACE(cached ? "cache kept" : "cache dropped");
    const std::string vpath = cached ? "kept" : "dropped";
    const Bytes data = random_bytes(50000, cached ? 8 : 9);
    push(data, vpath);
    auto& store = state_->pipeline.get().store();
    const auto rec = record(vpath);
    ASSERT_EQ(rec.shards.size(), 3u);
    Bytes damaged = store.load_shard(rec.shards[1].fragment_id);
    damaged[0] ^= 0x5a;
    store.store_shard(rec.shards[1].fragment_id, damaged);
    // Without the cache, two intact shards must be left to rebuild from.
    if (cached) store.delete_shard(rec.shards[0].fragment_id);
    if (!cached) drop_cache();
    const size_t before = count_of("(was: local) → now: local");
    EXPECT_EQ(check(vpath), std::nullopt);
    EXPECT_EQ(count_of("(was: local) → now: local") - before, cached ? 2u : 1u);
    EXPECT_NE(store.load_shard(rec.shards[1].fragment_id), damaged);
    drop_cache();
    EXPECT_EQ(pull(vpath), data);
  }
}

// A holder and the peer chosen for its rebuilt shards both hang (connections
// taken, never answered): the pass waits for each once, not once per chunk,
// over all its files; with and without the cache (challenges or fetches).
TEST_F(Repair, HungPeersCostAPassOneBoundEachNotOnePerChunk) {
  const Bytes first = random_bytes(150000, 10), second = random_bytes(150000, 11);
  push(first, "first");
  push(second, "second");
  const auto first_before = holders("first"), second_before = holders("second");
  for (auto addr : {kB, kD}) {
    peer(addr).fake->stop();
    sim_.listen_hung(addr);
  }
  for (bool cached : {true, false}) {
    SCOPED_TRACE(cached ? "cache kept" : "cache dropped");
    if (!cached) {
      // The shards B held are named as B's again (D's stay where the first
      // pass put them: a chunk of 2 + 1 with both of its hosts lost is
      // gone without the cache).
      for (const auto& [vpath, before] : {std::pair{"first", first_before}, {"second", second_before}}) {
        const auto rec = record(vpath);
        for (size_t i = 0; i < rec.shards.size(); ++i) {
          if (before[i] != kB) continue;
          auto back = [id = rec.shards[i].fragment_id, holder = before[i]](core::Manifest& m) {
            m.set_shard_peer(id, holder);
            return 0;
          };
          run(state_->databases().with_manifest(std::move(back)));
        }
      }
      drop_cache();
    }
    const size_t hung_before = sim_.hung_connections();
    run(run_sync_pass(maintenance_deps(state_)));
    // One for the first exchange with each of B and D (six chunks); the
    // prune tasks the pass leaves running add one each.
    EXPECT_LE(sim_.hung_connections() - hung_before, 4u);
    for (auto vpath : {"first", "second"}) {
      EXPECT_EQ(held_at(vpath, kB), 0u);
      EXPECT_EQ(held_at(vpath, kD), 0u);
      expect_spread(vpath);
    }
  }
  drop_cache();
  EXPECT_EQ(pull("first"), first);
  EXPECT_EQ(pull("second"), second);
}

// What a pass costs on the wire: with the chunk cache in place the check
// asks each holder for a few KiB, not its shard. Stored: 8 MiB in 4 MiB
// chunks of 4+2 shards over six peers.
// A peer that refused a shard for room is offered none by later uploads
// nor by a repair until its wait ends; within one upload, no other shard
// after its refusal.
TEST_F(Repair, APeerWaitingForRoomIsOfferedNoShard) {
  push(random_bytes(150000, 41), "f");
  StoragePeer& d = peer(kD);
  d.full = true;
  push(random_bytes(150000, 42), "g");
  EXPECT_GE(d.stores, 1u);
  EXPECT_LE(d.stores, pipeline::detail::kTransfersPerPeer) << "only the sends under way when it refused";
  const size_t asked = d.stores;
  push(random_bytes(150000, 43), "h");
  EXPECT_EQ(d.stores, asked) << "a later upload";

  const size_t on_a = held_at("f", kA) + held_at("g", kA) + held_at("h", kA);
  ASSERT_GT(on_a, 0u);
  peer(kA).fake->stop();
  peer(kA).shards.clear();
  sync();
  EXPECT_EQ(d.stores, asked) << "a repair";
  EXPECT_GT(count_of(std::string("(was: ") + kA + ") → now: "), 0u);
  EXPECT_EQ(count_of(std::string("(was: ") + kA + ") → now: " + kD), 0u);
  for (const auto& f : {"f", "g", "h"}) EXPECT_EQ(held_at(f, kA), 0u) << f;
}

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
