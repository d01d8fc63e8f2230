#include "daemon/pipeline/pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sys/stat.h>

#include <regex>
#include <set>

#include "core/crypto/crypto.h"
#include "core/env/fault_env.h"
#include "core/erasure/erasure.h"
#include "core/protocol/codec.h"
#include "daemon/kademlia/value_store.h"
#include "daemon/pipeline/pipeline_internal.h"
#include "daemon/pipeline/pipeline_test_util.h"
#include "testing/real_env.h"

namespace morvane::daemon::pipeline {
namespace {

using core::Bytes;
using morvane::testing::random_bytes;
using testing::PipelineNode;
using testing::error_text;
using testing::text_bytes;

constexpr size_t kChunk = 64 * 1024;

class UploadDownload : public PipelineNode {};

// Its peer holds a shard long enough for more than a window to go out
// meanwhile even on a loaded machine under the sanitizers, well within the
// wait for a reply.
class UploadWithASlowPeer : public PipelineNode {
 public:
  UploadWithASlowPeer() : PipelineNode(64 * 1024, 2, 1, morvane::testing::real_env(), std::chrono::seconds(5)) {}
};

TEST(ShardTargetOrder, ScoredLivePeersFirstThenTheRestOfTheLiveList) {
  const std::vector<std::string> live{"a:1", "b:1", "c:1", "a:1"};
  EXPECT_EQ(shard_target_order({"c:1", "x:1", "a:1"}, live),
            (std::vector<std::string>{"c:1", "a:1", "b:1"}));
  EXPECT_EQ(shard_target_order({}, live), live);
  EXPECT_TRUE(shard_target_order({"x:1"}, {}).empty());
}

// Sizes around the chunk size, text and random, with no peers: every shard
// is kept locally; each file comes back from the cache and, with the cache
// dropped, rebuilt from its shards.
TEST_F(UploadDownload, RoundTripsEverySizeFromCacheAndFromShards) {
  const size_t sizes[] = {0, 1, kChunk - 1, kChunk, kChunk + 1, 7 * kChunk + 5};
  int n = 0;
  for (size_t size : sizes) {
    for (bool text : {true, false}) {
      SCOPED_TRACE(::testing::Message() << size << (text ? " text" : " random"));
      const Bytes data = text ? text_bytes(size) : random_bytes(size, 11 + n);
      const std::string vpath = "dir/f" + std::to_string(n++);
      const std::string hash = push(data, vpath);
      EXPECT_EQ(hash, core::blake3_hex(data));
      const auto rec = record(vpath);
      EXPECT_EQ(rec.real_size, size);
      EXPECT_EQ(rec.blake3_hash, hash);
      ASSERT_EQ(rec.chunks.size(), (size + kChunk - 1) / kChunk);
      ASSERT_EQ(rec.shards.size(), rec.chunks.size() * 3);
      for (size_t c = 0; c < rec.chunks.size(); ++c) {
        EXPECT_EQ(rec.chunks[c].chunk_offset, c * kChunk);
        if (rec.chunks[c].original_size > 64) {
          EXPECT_EQ(rec.chunks[c].is_compressed, text);
        }
        for (size_t i = 0; i < 3; ++i) {
          const auto& s = rec.shards[c * 3 + i];
          EXPECT_EQ(s.fragment_id, rec.chunks[c].chunk_id + "_" + std::to_string(i));
          EXPECT_EQ(s.peer_id, "local");
          EXPECT_FALSE(s.crypto_peer_id);
        }
      }
      EXPECT_EQ(pull(vpath), data);
      drop_cache();
      EXPECT_EQ(pull(vpath), data);
    }
  }
  // Nothing per shard is logged without peers.
  EXPECT_EQ(logs().find("Sent shard"), std::string::npos);
  EXPECT_NE(logs().find("Only 0 peers available, need 3. Storing shards locally as fallback."),
            std::string::npos);
}

// Three live peers on three hosts, one of which does not listen: shard i of
// chunk c goes to entry c + i of the order (each chunk starts one further
// on), the missing peer's shards fall back locally, and the log lines come
// out in file order.
TEST_F(UploadDownload, PlacesShardsRotatingOverThePeersAndFallsBackLocally) {
  auto& a = add_peer("192.0.2.1", std::string(64, 'a'));
  live_.push_back("192.0.2.2:7474");  // known host, nothing listening
  state_->peers().restore(live_, {});
  sim_.host("192.0.2.2");
  auto& c = add_peer("192.0.2.3");
  const Bytes data = random_bytes(3 * kChunk, 5);
  push(data, "f");
  const auto rec = record("f");
  ASSERT_EQ(rec.chunks.size(), 3u);
  const std::string order[] = {"192.0.2.1:7474", "192.0.2.2:7474", "192.0.2.3:7474"};
  std::string expected_log;
  for (size_t ch = 0; ch < 3; ++ch) {
    const auto& id = rec.chunks[ch].chunk_id;
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(::testing::Message() << "chunk " << ch << " shard " << i);
      const std::string& target = order[(ch + i) % 3];
      const auto& row = rec.shards[ch * 3 + i];
      const std::string fid = id + "_" + std::to_string(i);
      if (target == order[1]) {
        EXPECT_EQ(row.peer_id, "local");
        expected_log += "Failed to send shard " + fid + " to 192.0.2.2:7474: .*\\. Storing locally\\.\n[\\s\\S]*";
        continue;
      }
      EXPECT_EQ(row.peer_id, target);
      EXPECT_EQ(row.crypto_peer_id, target == order[0] ? std::optional(std::string(64, 'a')) : std::nullopt);
      EXPECT_TRUE((target == order[0] ? a : c).shards.count(fid));
      expected_log += "Sent shard " + fid + " \\(idx=" + std::to_string(i) + "\\) to " + target + "\n[\\s\\S]*";
    }
  }
  EXPECT_TRUE(std::regex_search(logs(), std::regex(expected_log))) << logs();
  EXPECT_NE(logs().find("Uploaded "), std::string::npos);

  // Cache dropped and one peer gone: rebuilt from the other two, the fetch
  // from the gone one stopped rather than waited out.
  drop_cache();
  a.fake->stop();
  sim_.blackhole("192.0.2.1");
  EXPECT_EQ(pull("f"), data);
  EXPECT_FALSE(state_->pipeline.get().recent_stalls().failure_of("192.0.2.1:7474"));
}

// With 4+2 shards and at most 2 on a machine, this one included, two peers
// on two machines take the placement as it should be: no warning. Fewer
// machines than that leave shards here beyond the bound: the warning.
class PlacementWithFewPeers : public PipelineNode {
 public:
  PlacementWithFewPeers() : PipelineNode(64 * 1024, 4, 2) {}
};

TEST_F(PlacementWithFewPeers, WarnsOnlyWhenShardsStayHereBeyondTheBound) {
  add_peer("192.0.2.1");
  add_peer("192.0.2.3");
  add_peer("192.0.2.1", {}, 7475);
  const struct {
    std::vector<std::string> live;
    bool warned;
  } cases[] = {
      {{"192.0.2.1:7474", "192.0.2.3:7474"}, false},
      {{"192.0.2.1:7474"}, true},
      {{"192.0.2.1:7474", "192.0.2.1:7475"}, true},  // one machine
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    state_->peers().restore(c.live, {});
    const size_t seen = logs().size();
    push(text_bytes(1000), "f" + std::to_string(n++));
    const std::string lines = logs().substr(seen);
    const std::string warning = "Only " + std::to_string(c.live.size()) + " peers available, need 6.";
    EXPECT_EQ(lines.find(warning) != std::string::npos, c.warned) << lines;
    EXPECT_EQ(lines.find("at most 2 per machine, the rest kept here") != std::string::npos, !c.warned) << lines;
  }
}

// Where shards go, as a table: distinct machines first, a machine takes a
// second shard of a chunk only when every candidate machine holds one, never
// more than m, and each chunk starts one further on.
TEST(PlanShardTargets, DistinctHostsFirstAtMostMOnOneHostRotating) {
  using Plan = std::vector<std::optional<size_t>>;
  const std::vector<std::string> six{"192.0.2.1:1", "192.0.2.2:1", "192.0.2.3:1",
                                     "192.0.2.4:1", "192.0.2.5:1", "192.0.2.6:1"};
  // One machine with three entries ahead of two others.
  const std::vector<std::string> crowded{"192.0.2.1:1", "192.0.2.1:2", "192.0.2.1:3",
                                         "192.0.2.2:1", "[2001:db8::1]:1"};
  const std::vector<std::string> one_machine{"127.0.0.2:1", "127.0.0.2:2", "127.0.0.2:3"};
  const std::vector<std::string> two{"192.0.2.1:1", "192.0.2.2:1"};
  struct Case {
    const char* what;
    const std::vector<std::string>* candidates;
    size_t count, m, start;
    std::vector<std::string> held;
    Plan plan;
  } cases[] = {
      {"six hosts, six shards", &six, 6, 2, 0, {}, {0, 1, 2, 3, 4, 5}},
      {"the next chunk starts one on", &six, 6, 2, 1, {}, {1, 2, 3, 4, 5, 0}},
      {"more hosts than shards", &six, 3, 1, 4, {}, {4, 5, 0}},
      {"one machine's entries count once", &crowded, 3, 1, 0, {}, {0, 3, 4}},
      {"a second shard only once each host has one", &crowded, 6, 2, 0, {}, {0, 3, 4, 0, 3, 4}},
      {"one machine: at most m, the rest local", &one_machine, 6, 2, 0, {}, {0, 1, {}, {}, {}, {}}},
      {"two machines, m = 2", &two, 6, 2, 1, {}, {1, 0, 1, 0, {}, {}}},
      {"no parity: still one per machine", &one_machine, 3, 0, 0, {}, {0, {}, {}}},
      {"hosts already holding come last", &six, 2, 2, 0, {"192.0.2.1", "192.0.2.3"}, {1, 3}},
      {"a host at m takes nothing", &two, 2, 1, 0, {"192.0.2.1"}, {1, {}}},
      {"no candidates", nullptr, 3, 1, 0, {}, {{}, {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> none;
    EXPECT_EQ(plan_shard_targets(c.candidates ? *c.candidates : none, c.count, c.m, c.start, c.held),
              c.plan);
  }
  EXPECT_EQ(address_host("[2001:db8::1]:7474"), "2001:db8::1");
  EXPECT_EQ(address_host("192.0.2.1:7474"), "192.0.2.1");
}

// Several entries of one machine (ports, or made-up ids on one address) take
// one shard of a chunk between them while other machines are free, and each
// machine's share of an upload is even; so losing that machine loses no
// chunk. One machine alone takes at most m shards of each chunk.
TEST_F(UploadDownload, OneMachineWithManyEntriesGetsOneShardOfEachChunk) {
  for (uint16_t port : {7474, 7475, 7476}) add_peer("192.0.2.1", {}, port);
  add_peer("192.0.2.2");
  add_peer("192.0.2.3");
  const Bytes data = random_bytes(6 * kChunk, 8);
  push(data, "f");
  const auto rec = record("f");
  ASSERT_EQ(rec.chunks.size(), 6u);
  std::map<std::string, size_t> per_host;
  for (const auto& c : rec.chunks) {
    std::set<std::string> hosts;
    for (const auto& s : rec.shards) {
      if (s.chunk_id != c.chunk_id) continue;
      ASSERT_NE(s.peer_id, "local");
      hosts.insert(address_host(s.peer_id));
      ++per_host[address_host(s.peer_id)];
    }
    EXPECT_EQ(hosts.size(), 3u);
  }
  EXPECT_EQ(per_host, (std::map<std::string, size_t>{{"192.0.2.1", 6}, {"192.0.2.2", 6}, {"192.0.2.3", 6}}));
  // The crowded machine goes away: every chunk still has two shards.
  for (const char* key : {"192.0.2.1", "192.0.2.1:7475", "192.0.2.1:7476"}) peers_.at(key).fake->stop();
  sim_.blackhole("192.0.2.1");
  drop_cache();
  EXPECT_EQ(pull("f"), data);
}

TEST_F(UploadDownload, OneMachineAloneTakesAtMostMShardsOfAChunk) {
  for (uint16_t port : {7474, 7475, 7476}) add_peer("192.0.2.1", {}, port);
  const Bytes data = random_bytes(2 * kChunk, 9);
  push(data, "f");
  const auto rec = record("f");
  size_t remote = 0;
  for (const auto& s : rec.shards) remote += s.peer_id != "local";
  EXPECT_EQ(remote, 2u);  // m = 1 of each of the two chunks
  peers_.at("192.0.2.1").fake->stop();
  sim_.blackhole("192.0.2.1");
  drop_cache();
  EXPECT_EQ(pull("f"), data);
}

// A peer that accepts and never answers costs a pull no bound while the
// other holders suffice: a chunk that asks it first asks the spare holder
// once the other shard is in, and stops asking it once the chunk is rebuilt.
// On the way up it holds up only the chunks on their way when it is first
// tried (the first two windows); once its bound has passed, later shards for
// it fall back at once, for the rest of that upload and for the node's next
// ones.
TEST_F(UploadDownload, HungPeerCostsTheNodeOneBoundNotOnePerFileOrWindow) {
  add_peer("192.0.2.1");
  auto& b = add_peer("192.0.2.2");
  add_peer("192.0.2.3");
  const Bytes data = random_bytes(7 * kChunk, 8);
  push(data, "f");
  EXPECT_EQ(b.shards.size(), 7u);

  b.fake->stop();
  sim_.listen_hung("192.0.2.2:7474");
  drop_cache();
  // A read asks the holders of the two data shards first: B, for the chunks
  // where it holds one of them.
  size_t asked_first = 0;
  for (const auto& row : record("f").shards) {
    asked_first += row.peer_id == "192.0.2.2:7474" && row.shard_index < 2;
  }
  ASSERT_GT(asked_first, 0u);
  EXPECT_EQ(pull("f"), data);
  EXPECT_EQ(sim_.hung_connections(), asked_first);  // never waited out
  const auto& stalls = state_->pipeline.get().recent_stalls();
  EXPECT_FALSE(stalls.failure_of("192.0.2.2:7474"));

  push(data, "g");
  EXPECT_EQ(sim_.hung_connections(), asked_first + 6);  // the first two windows of three chunks
  EXPECT_TRUE(stalls.failure_of("192.0.2.2:7474"));
  push(data, "h");
  EXPECT_EQ(sim_.hung_connections(), asked_first + 6);
  for (const char* name : {"g", "h"}) {
    SCOPED_TRACE(name);
    const auto rec = record(name);
    // B's shard of each chunk fell back here.
    for (size_t c = 0; c < rec.chunks.size(); ++c) {
      size_t local = 0;
      for (size_t i = 0; i < 3; ++i) {
        EXPECT_NE(rec.shards[c * 3 + i].peer_id, "192.0.2.2:7474");
        local += rec.shards[c * 3 + i].peer_id == "local";
      }
      EXPECT_EQ(local, 1u);
    }
    drop_cache();
    EXPECT_EQ(pull(name), data);
  }
}

// A holder that stalled lately is asked last, but it is asked when the
// others cannot give enough shards.
TEST_F(UploadDownload, LatelyStalledHolderIsAskedWhenTheOthersDoNotSuffice) {
  add_peer("192.0.2.1");
  auto& b = add_peer("192.0.2.2");
  auto& c = add_peer("192.0.2.3");
  const Bytes data = random_bytes(4 * kChunk, 9);
  push(data, "f");
  state_->pipeline.get().recent_stalls().note("192.0.2.2:7474", "timed out");
  auto asked = [&b] {
    const auto& got = b.fake->received();
    return std::count_if(got.begin(), got.end(), [](const core::P2pMessage& m) {
      return std::holds_alternative<core::p2p::GetShard>(m);
    });
  };
  drop_cache();
  EXPECT_EQ(pull("f"), data);
  EXPECT_EQ(asked(), 0);
  c.fake->stop();
  drop_cache();
  EXPECT_EQ(pull("f"), data);
  EXPECT_EQ(asked(), 4);
}

// A slow peer holds up only the chunks whose shards it is sent: the chunks
// after them are read, sealed and sent meanwhile, at most two windows of
// chunks (six here) being on their way at once, and log lines and rows still
// come in file order. B's shards are held until A holds the six shards of
// those two windows, and 100 ms more, in which a seventh would show.
TEST_F(UploadWithASlowPeer, SlowShardHoldsUpOnlyItsOwnChunk) {
  auto& a = add_peer("192.0.2.1");
  auto& b = add_peer("192.0.2.2");
  add_peer("192.0.2.3");
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> six_at;
  b.fake->hold_while([&](const core::P2pMessage&) {
    if (!six_at && a.shards.size() >= 6) six_at = Clock::now();
    return !six_at || Clock::now() - *six_at < std::chrono::milliseconds(100);
  });
  std::optional<size_t> a_meanwhile;
  b.on_store = [&](const std::string&) {
    if (!a_meanwhile) a_meanwhile = a.shards.size();
  };
  const Bytes data = random_bytes(12 * kChunk, 12);
  push(data, "f");
  ASSERT_TRUE(a_meanwhile);
  EXPECT_GT(*a_meanwhile, 3u);
  EXPECT_LE(*a_meanwhile, 6u);

  const auto rec = record("f");
  ASSERT_EQ(rec.chunks.size(), 12u);
  ASSERT_EQ(rec.shards.size(), 36u);
  std::string expected_log;
  for (size_t c = 0; c < rec.chunks.size(); ++c) {
    EXPECT_EQ(rec.chunks[c].chunk_offset, c * kChunk);
    for (size_t i = 0; i < 3; ++i) {
      const auto& row = rec.shards[c * 3 + i];
      EXPECT_EQ(row.fragment_id, rec.chunks[c].chunk_id + "_" + std::to_string(i));
      // Each chunk starts one peer further on.
      const std::string& target = live_[(c + i) % 3];
      EXPECT_EQ(row.peer_id, target);
      expected_log += "Sent shard " + row.fragment_id + " \\(idx=" + std::to_string(i) + "\\) to " +
                      target + "\n[\\s\\S]*";
    }
  }
  EXPECT_TRUE(std::regex_search(logs(), std::regex(expected_log))) << logs();
  drop_cache();
  EXPECT_EQ(pull("f"), data);
}

// A node that lost its quota database knows its holders only by the shard
// rows. Their recorded addresses are asked first; an address announced for a
// holder's peer id is only a fallback, only from an announcement of that very
// id, and it is remembered for the id only when the node there handed over
// the shard and answers a Ping with the id.
TEST_F(UploadDownload, RecordedHoldersComeFirstAndAnnouncedAddressesAreOnlyAFallback) {
  const std::string id_a(64, 'a'), id_b(64, 'b'), id_other(64, 'c');
  auto& a = add_peer("192.0.2.1", id_a);
  auto& b = add_peer("192.0.2.2", id_b);
  add_peer("192.0.2.3");
  const Bytes data = random_bytes(2 * kChunk, 5);
  push(data, "f");
  quota_->delete_peer(id_a);
  quota_->delete_peer(id_b);
  ASSERT_FALSE(state_->peers().addr_of(id_a));
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          state_->env().now().time_since_epoch())
                          .count();
  auto announce = [&](const std::string& key, const std::string& id, const std::string& addr) {
    Bytes value;
    core::serialize_node_announcement({id, {addr}, {}, now}, value);
    ASSERT_TRUE(state_->values.get().store(key, value, 3600).ok());
  };

  // A stranger announces itself for both holders: it is never asked, and the
  // holders, all up, serve the pull.
  auto& stranger = start_peer("192.0.2.66");
  stranger.pong_id = id_a;
  announce(id_a, id_a, "192.0.2.66:7474");
  announce(id_b, id_b, "192.0.2.66:7474");
  drop_cache();
  EXPECT_EQ(pull("f"), data);
  EXPECT_EQ(stranger.gets, 0u);
  EXPECT_FALSE(state_->peers().addr_of(id_a));

  // A and B move to new addresses. A's announcement is honest; the value
  // filed under B's id announces another node.
  auto& moved_a = start_peer("192.0.2.4");
  moved_a.shards = a.shards;
  moved_a.pong_id = id_a;
  auto& moved_b = start_peer("192.0.2.5");
  moved_b.shards = b.shards;
  moved_b.pong_id = id_other;
  a.fake->stop();
  b.fake->stop();
  announce(id_a, id_a, "192.0.2.4:7474");
  announce(id_b, id_other, "192.0.2.5:7474");
  drop_cache();
  EXPECT_EQ(pull("f"), data);  // from A's new address and C
  EXPECT_EQ(state_->peers().addr_of(id_a), "192.0.2.4:7474");
  EXPECT_EQ(moved_b.gets, 0u);
  EXPECT_NE(logs().find("_0 from 192.0.2.1:7474: "), std::string::npos) << logs();

  // B's own announcement: its new address serves, but answers a Ping with
  // another id, so it is not remembered and is looked up again next time.
  announce(id_b, id_b, "192.0.2.5:7474");
  peers_["192.0.2.4"].fake->stop();
  drop_cache();
  EXPECT_EQ(pull("f"), data);  // from B's new address and C
  EXPECT_GT(moved_b.gets, 0u);
  EXPECT_FALSE(state_->peers().addr_of(id_b));
}

// A shard damaged on disk (or answered wrongly by a peer) is outvoted by
// the chunk id; with too few good shards the pull fails and caches nothing.
TEST_F(UploadDownload, DamagedShardsAreNeverUsedOrCached) {
  const Bytes data = text_bytes(2 * kChunk);
  push(data, "f");
  const auto rec = record("f");
  drop_cache();
  auto flip = [&](const std::string& fid) {
    auto path = layout().shard_path(fid);
    Bytes b = read_bytes(path.string());
    b[b.size() / 2] ^= 0x5a;
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  };
  flip(rec.chunks[0].chunk_id + "_0");
  std::filesystem::resize_file(layout().shard_path(rec.chunks[1].chunk_id + "_2"), 3);
  EXPECT_EQ(pull("f"), data);
  EXPECT_EQ(cached_chunks().size(), 2u);
  for (const auto& p : cached_chunks()) {
    EXPECT_EQ(core::blake3_hex(read_bytes(p.string())), p.stem().string());
  }

  drop_cache();
  // Chunk 1: one good shard, one missing, one cut short.
  std::filesystem::remove(layout().shard_path(rec.chunks[1].chunk_id + "_1"));
  const auto dest = transfer_name();
  // The answer names the file, the chunk and the shard it lacks.
  const std::string lacking = rec.chunks[1].chunk_id;
  EXPECT_EQ(error_text([&] { run(pull_file(state_->pipeline.get(), "f", dest)); }),
            "Cannot rebuild 'f': Reconstruction failed for chunk " + lacking +
                ": Not enough shards to reconstruct (need 2, got 1) — missing shards: " + lacking +
                "_1 (not read from this node's store)");
  EXPECT_FALSE(std::filesystem::exists(dest));
  EXPECT_FALSE(std::filesystem::exists(layout().local_chunk_path(rec.chunks[1].chunk_id)));

  drop_cache();
  flip(rec.chunks[0].chunk_id + "_1");  // chunk 0: two damaged of three, right lengths
  EXPECT_EQ(error_text([&] { run(pull_file(state_->pipeline.get(), "f", dest)); }),
            "Cannot rebuild 'f': Reconstruction failed for chunk " + rec.chunks[0].chunk_id +
                ": no subset of the shards rebuilds bytes matching the chunk id");
  EXPECT_TRUE(cached_chunks().empty());
}

TEST_F(UploadDownload, DamagedCacheEntryIsRebuiltAndReplaced) {
  const Bytes data = random_bytes(kChunk + 10, 3);
  push(data, "f");
  const auto rec = record("f");
  const auto cached = layout().local_chunk_path(rec.chunks[1].chunk_id);
  std::ofstream(cached, std::ios::binary | std::ios::trunc) << "not the chunk";
  EXPECT_EQ(pull("f"), data);
  EXPECT_EQ(core::blake3_hex(read_bytes(cached.string())), rec.chunks[1].chunk_id);
  EXPECT_NE(logs().find("Cached chunk " + rec.chunks[1].chunk_id + " does not match its id"),
            std::string::npos);
}

// A file of one small chunk is served from the cache in one job; a cache
// entry that is damaged or gone sends it down the general road, which
// rebuilds the chunk from its shards and caches it again.
TEST_F(UploadDownload, OneSmallChunkFileIsServedFromTheCacheOrRebuilt) {
  const Bytes data = random_bytes(1000, 4);
  push(data, "small");
  const auto rec = record("small");
  ASSERT_EQ(rec.chunks.size(), 1u);
  const auto id = rec.chunks[0].chunk_id;
  const auto cached = layout().local_chunk_path(id);
  EXPECT_EQ(pull("small"), data);

  struct Case {
    const char* name;
    std::function<void()> spoil;
    bool warned;
  };
  const Case cases[] = {
      {"damaged", [&] { std::ofstream(cached, std::ios::binary | std::ios::trunc) << "not the chunk"; }, true},
      {"gone", [&] { std::filesystem::remove(cached); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t logged = logs().size();
    c.spoil();
    EXPECT_EQ(pull("small"), data);
    EXPECT_EQ(core::blake3_hex(read_bytes(cached.string())), id);
    EXPECT_EQ(logs().find("Cached chunk " + id + " does not match its id", logged) != std::string::npos, c.warned);
  }
}

// The order of errors holds while streaming: an unreadable file before the
// key; without a key nothing is placed; the hash before the destination.
TEST_F(UploadDownload, ErrorPrecedence) {
  state_->session_key().clear();
  EXPECT_EQ(error_text([&] { run(push_file(state_->pipeline.get(), "/tmp/morvane_pipeline_none", "f")); }),
            "Reading /tmp/morvane_pipeline_none");
  EXPECT_EQ(error_text([&] { push(text_bytes(3 * kChunk), "f"); }),
            "No session key set — run 'morvane mount' or provide a passphrase before push");
  EXPECT_FALSE(std::filesystem::exists(layout().chunks_dir()) &&
               !std::filesystem::is_empty(layout().chunks_dir()));
  EXPECT_EQ(error_text([&] { pull("f"); }), "File not found in manifest: f");

  core::Key key{};
  key.fill(7);
  state_->session_key().set(key);
  const Bytes data = text_bytes(2 * kChunk + 3);
  push(data, "f");
  auto rec = record("f");
  rec.blake3_hash = std::string(64, '0');
  auto put = [rec](core::Manifest& m) {
    m.insert_file(rec);
    return 0;
  };
  run(state_->databases().with_manifest(std::move(put)));
  // An existing destination stays as it was; a directory is not even looked
  // at before the hash fails.
  const auto dest = transfer_file(text_bytes(10));
  EXPECT_EQ(error_text([&] { run(pull_file(state_->pipeline.get(), "f", dest)); }),
            "Hash mismatch: expected " + std::string(64, '0') + ", got " + core::blake3_hex(data));
  EXPECT_EQ(read_bytes(dest), text_bytes(10));
  const auto dir = transfer_name();
  std::filesystem::create_directory(dir);
  transfer_files_.push_back(dir);
  EXPECT_EQ(error_text([&] { run(pull_file(state_->pipeline.get(), "f", dir)); }).substr(0, 13), "Hash mismatch");

  rec.blake3_hash = core::blake3_hex(data);
  auto fix = [rec](core::Manifest& m) {
    m.insert_file(rec);
    return 0;
  };
  run(state_->databases().with_manifest(std::move(fix)));
  EXPECT_EQ(error_text([&] { run(pull_file(state_->pipeline.get(), "f", dir)); }), "Opening " + dir);
  state_->session_key().clear();
  EXPECT_EQ(error_text([&] { pull("f"); }),
            "No session key set — run 'morvane mount' or provide a passphrase before pull");
}

// A node whose store can refuse a chosen write, as a full disk does.
struct FaultEnvHolder {
  core::env::FaultInjectionEnv fault_env{morvane::testing::real_env()};
};
class FailingStore : private FaultEnvHolder, public PipelineNode {
 protected:
  FailingStore() : PipelineNode(kChunk, 2, 1, fault_env) {}
  using FaultEnvHolder::fault_env;
};

// Files added to or gone from `before`, one line each.
std::string changes(const std::vector<std::filesystem::path>& before,
                    const std::vector<std::filesystem::path>& after) {
  const std::set<std::filesystem::path> a(before.begin(), before.end()), b(after.begin(), after.end());
  std::string out;
  for (const auto& p : b)
    if (!a.count(p)) out += "left behind: " + p.filename().string() + "\n";
  for (const auto& p : a)
    if (!b.count(p)) out += "gone: " + p.filename().string() + "\n";
  return out;
}

// The disk full at each single write of a push in turn (shards kept here,
// cached chunks): a refused push leaves no file of its own and no record;
// a failed cache write alone refuses nothing.
TEST_F(FailingStore, RefusedPushLeavesNoneOfItsFilesBehind) {
  using Op = core::env::FaultInjectionEnv::Op;
  const Bytes data = random_bytes(4 * kChunk + 5, 3);  // two windows
  const int before = fault_env.calls(Op::Write);
  push(data, "probe");
  const int writes = fault_env.calls(Op::Write) - before;
  ASSERT_GT(writes, 8);
  int refused = 0;
  for (int n = 1; n <= writes; ++n) {
    SCOPED_TRACE("write " + std::to_string(n));
    const auto kept = stored_files();
    const std::string vpath = "f" + std::to_string(n);
    fault_env.fail_nth(Op::Write, n, ENOSPC);
    const std::string error = error_text([&] { push(data, vpath); });
    fault_env.clear_faults();
    if (error == "no error") {
      EXPECT_EQ(pull(vpath), data);
      continue;
    }
    ++refused;
    EXPECT_EQ(error, "Local shard store");
    EXPECT_EQ(changes(kept, stored_files()), "");
    EXPECT_EQ(error_text([&] { record(vpath); }), "File not found: " + vpath);
  }
  EXPECT_GT(refused, 0);
  EXPECT_EQ(pull("probe"), data);
}

// A run of small queued files keeps its copies here unsynced and makes
// them durable with one sync of the store: a crash after the batch loses
// none of them, and a failed sync fails every file of the run and leaves
// none of their files behind.
// The chunk cache pays no sync: a crash right after a push loses its cached
// chunks (gone, or empty), never the file, which comes back from its shards
// and is cached again whole.
TEST_F(FailingStore, ACrashCostsCachedChunksNeverTheFile) {
  const Bytes data = random_bytes(3 * kChunk + 7, 4);
  push(data, "f");
  const size_t cached = cached_chunks().size();
  ASSERT_EQ(cached, 4u);
  fault_env.crash();
  for (const auto& p : cached_chunks()) EXPECT_EQ(std::filesystem::file_size(p), 0u) << p;
  EXPECT_EQ(pull("f"), data);
  ASSERT_EQ(cached_chunks().size(), cached);
  for (const auto& p : cached_chunks()) EXPECT_GT(std::filesystem::file_size(p), 0u) << p;
}

TEST_F(FailingStore, SmallQueuedFilesShareOneSyncOfTheStore) {
  using Op = core::env::FaultInjectionEnv::Op;
  auto push_batch = [&](const std::string& prefix, std::vector<Bytes>& data) {
    std::vector<QueuedUpload> files;
    for (size_t i = 0; i < 3; ++i) {
      data.push_back(random_bytes(100 + i, static_cast<uint8_t>(i)));
      const std::string vpath = prefix + std::to_string(i);
      const std::string inbox = transfer_file(data.back());
      const auto size = static_cast<int64_t>(data.back().size());
      auto queue = [&](core::Manifest& m) { m.queue_inbox_file(vpath, size, inbox); };
      run(state_->databases().with_manifest(std::move(queue)));
      files.push_back({vpath, inbox, {}, {}});
    }
    auto done = [](std::span<const QueuedUpload>, size_t) -> awaitable<void> { co_return; };
    run(push_queued_files(state_->pipeline.get(), files, done));
    return files;
  };
  auto syncs = [&] { return fault_env.calls(Op::Sync) + fault_env.calls(Op::SyncDir); };
  // A directory the store makes is synced at once, whatever the write.
  auto dirs = [&] {
    int n = 0;
    for (auto& e : std::filesystem::recursive_directory_iterator(layout().chunks_dir())) n += e.is_directory();
    return n;
  };

  std::vector<Bytes> data;
  push(random_bytes(10, 9), "probe");  // the store's directory is made
  const int before = syncs(), dirs_before = dirs();
  const auto stored = push_batch("a", data);
  EXPECT_EQ(syncs() - before, 1 + dirs() - dirs_before);
  fault_env.crash();
  for (size_t i = 0; i < stored.size(); ++i) {
    EXPECT_FALSE(stored[i].error);
    EXPECT_EQ(pull(stored[i].virtual_path), data[i]);
  }

  const auto kept = stored_files();
  fault_env.fail_nth(Op::Sync, 1, EIO);
  std::vector<Bytes> more;
  for (const auto& f : push_batch("b", more)) {
    EXPECT_EQ(error_text([&] { std::rethrow_exception(f.error); }), "Local shard store");
  }
  EXPECT_EQ(changes(kept, stored_files()), "");
}

// Batches of queued files overlap: the next one is placed while one is
// synced and recorded. A failed sync of the store fails its own batch only:
// its files are not recorded and leave nothing behind, the batches around it
// are recorded and read back whole, and every file is reported once, in
// order, each batch's outcomes complete at its first report.
TEST_F(FailingStore, AFailedSyncFailsItsOwnBatchOfQueuedFilesOnly) {
  using Op = core::env::FaultInjectionEnv::Op;
  push(random_bytes(10, 9), "probe");
  constexpr size_t kBatch = 64, kFiles = 2 * kBatch + 5;
  std::vector<Bytes> data;
  std::vector<QueuedUpload> files;
  for (size_t i = 0; i < kFiles; ++i) {
    data.push_back(random_bytes(50 + i, static_cast<uint32_t>(i)));
    const std::string vpath = "f" + std::to_string(i);
    const std::string inbox = transfer_file(data.back());
    const auto size = static_cast<int64_t>(data.back().size());
    auto queue = [&](core::Manifest& m) { m.queue_inbox_file(vpath, size, inbox); };
    run(state_->databases().with_manifest(std::move(queue)));
    files.push_back({vpath, inbox, {}, {}});
  }
  const auto kept = stored_files();
  fault_env.fail_nth(Op::Sync, 2, EIO);  // the second batch's sync
  std::vector<size_t> reported, batches;
  auto done = [&](std::span<const QueuedUpload> batch, size_t at) -> awaitable<void> {
    if (at == 0) {
      batches.push_back(batch.size());
      for (const auto& f : batch) EXPECT_TRUE(f.error || !f.hash.empty());
    }
    reported.push_back(static_cast<size_t>(&batch[at] - files.data()));
    co_return;
  };
  run(push_queued_files(state_->pipeline.get(), files, done));

  EXPECT_EQ(batches, (std::vector<size_t>{kBatch, kBatch, kFiles - 2 * kBatch}));
  ASSERT_EQ(reported.size(), kFiles);
  for (size_t i = 0; i < kFiles; ++i) EXPECT_EQ(reported[i], i);
  std::vector<std::filesystem::path> recorded_files;
  for (size_t i = 0; i < kFiles; ++i) {
    SCOPED_TRACE(i);
    if (i >= kBatch && i < 2 * kBatch) {
      EXPECT_EQ(error_text([&] { std::rethrow_exception(files[i].error); }), "Local shard store");
    } else {
      EXPECT_FALSE(files[i].error);
      EXPECT_EQ(pull(files[i].virtual_path), data[i]);
    }
  }
  // The failed batch stays queued.
  auto queued = [](core::Manifest& m) { return m.list_inbox_files(); };
  auto still = run(state_->databases().with_manifest(std::move(queued)));
  std::sort(still.begin(), still.end());
  std::vector<std::pair<std::string, std::string>> failed;
  for (size_t i = kBatch; i < 2 * kBatch; ++i) failed.emplace_back(files[i].virtual_path, files[i].inbox_path);
  std::sort(failed.begin(), failed.end());
  EXPECT_EQ(still, failed);
  // What was added is the recorded files' own: their shards here and their
  // cached chunks, (k + m) + 1 files each.
  const std::string added = changes(kept, stored_files());
  EXPECT_EQ(static_cast<size_t>(std::count(added.begin(), added.end(), '\n')), (kFiles - kBatch) * 4);
  EXPECT_EQ(added.find("gone:"), std::string::npos);
}

TEST_F(UploadDownload, PulledFileIsPrivateAndReplacesAnEarlierOne) {
  const Bytes data = text_bytes(100);
  push(data, "f");
  const auto dest = transfer_file(random_bytes(5000, 1));
  run(pull_file(state_->pipeline.get(), "f", dest));
  EXPECT_EQ(read_bytes(dest), data);
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left beside it.
  for (auto& e : std::filesystem::directory_iterator("/tmp")) {
    EXPECT_EQ(e.path().string().find(dest + ".part"), std::string::npos);
  }
}

TEST(RebuildVerified, FindsTheSubsetThatMatchesTheChunkId) {
  const Bytes ct = random_bytes(1000, 9);
  const std::string id = core::blake3_hex(ct);
  auto shards = core::erasure_encode(ct, 3, 2);
  std::vector<std::optional<Bytes>> slots(shards.begin(), shards.end());
  slots[0]->at(0) ^= 1;  // wrong bytes, right length
  slots[3]->pop_back();  // wrong length
  EXPECT_EQ(detail::rebuild_verified(slots, 3, 2, ct.size(), id), ct);
  slots[1]->at(5) ^= 1;
  EXPECT_THROW(detail::rebuild_verified(slots, 3, 2, ct.size(), id), detail::ChunkMismatch);
  slots[2].reset();
  slots[4].reset();
  EXPECT_THROW(detail::rebuild_verified(slots, 3, 2, ct.size(), id), core::ErasureError);
}

}  // namespace
}  // namespace morvane::daemon::pipeline
