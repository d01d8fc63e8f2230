// Six real daemons in network namespaces on one bridge, storing with 4 data
// + 2 parity shards, while peers die (SIGKILL), freeze (SIGSTOP) or are cut
// off: during uploads, downloads and repair passes, and across a partition
// that heals. Every file whose chunks keep at least 4 live shards reads back
// bit-exact, nothing else is ever served with wrong bytes, and redundancy is
// whole again within two passes. Needs root and `ip netns`; skipped
// otherwise. The fault moments come from a seed printed with every failure
// (MORVANE_SEED replays one). The repair and partition scenarios run on one
// file each; over many files, where reads wait out frozen and cut-off peers
// for minutes, they run with MORVANE_HEAVY=1.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/db/manifest.h"
#include "core/env/layout.h"
#include "daemon/node/identity.h"
#include "testing/cluster.h"
#include "testing/node_files.h"
#include "testing/random_data.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
using morvane::testing::random_text;
using morvane::core::env::NodeLayout;
using morvane::testing::Cluster;
using morvane::testing::FileModel;
using morvane::testing::NodeFiles;
using Clock = std::chrono::steady_clock;

constexpr size_t kNodes = 6;
constexpr size_t kData = 4;
constexpr size_t kShards = 6;
constexpr size_t kChunk = 1 << 20;


class NetworkFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    seed_ = std::random_device{}();
    if (const char* s = std::getenv("MORVANE_SEED")) seed_ = static_cast<uint32_t>(std::strtoul(s, nullptr, 10));
    rng_.seed(seed_);
    std::cout << "[ seed ] MORVANE_SEED=" << seed_ << std::endl;
    auto config = Cluster::cluster_config();
    config.chunk_size_bytes = kChunk;
    config.check_interval_secs = 3600;  // passes run when the test asks for one
    cluster_ = std::make_unique<Cluster>(MORVANE_DAEMON_PATH, "mvflt", kNodes, config);
    if (!cluster_->ok) GTEST_SKIP() << "ip netns with veth links and a bridge is not available here";
    for (size_t n = 0; n < kNodes; ++n) cluster_->node(n).reply_bound = std::chrono::seconds(130);
    ASSERT_NO_FATAL_FAILURE(cluster_->start_and_link());
    ASSERT_NO_FATAL_FAILURE(cluster_->unlock(0));
    files_ = std::make_unique<NodeFiles>(cluster_->node(0));
  }

  std::string seed_note() const { return "MORVANE_SEED=" + std::to_string(seed_); }

  FileModel some_files(uint32_t salt) {
    const std::string tag = std::to_string(salt);
    return {{"small-" + tag + ".txt", "small file " + tag + "\n"},
            {"one-" + tag + ".bin", random_text(kChunk - 3, salt)},
            {"three-" + tag + ".bin", random_text(2 * kChunk + 4321, salt + 1)}};
  }

  void push_all(const FileModel& m) {
    for (const auto& [p, c] : m) {
      const auto r = files_->push(p, c);
      ASSERT_EQ(r.status, 200) << p << ": " << r.body;
      model_[p] = c;
    }
  }

  // Pushes `m` on a thread of its own; every push must succeed.
  std::future<std::string> push_in_background(const FileModel& m) {
    return std::async(std::launch::async, [this, m] {
      std::string failures;
      for (const auto& [p, c] : m) {
        const auto r = files_->push(p, c);
        if (r.status != 200) failures += p + ": " + std::to_string(r.status) + " " + r.body + "\n";
      }
      return failures;
    });
  }

  std::chrono::microseconds random_moment(std::chrono::microseconds within) {
    return std::chrono::microseconds(std::uniform_int_distribution<int64_t>(0, within.count())(rng_));
  }
  // Two distinct peers (never node 0) drawn from the seed.
  std::pair<size_t, size_t> two_peers() {
    const size_t a = 1 + std::uniform_int_distribution<size_t>(0, kNodes - 2)(rng_);
    size_t b = a;
    while (b == a) b = 1 + std::uniform_int_distribution<size_t>(0, kNodes - 2)(rng_);
    return {a, b};
  }

  void freeze(size_t n) {
    cluster_->freeze(n);
    frozen_.insert(n);
  }
  void thaw_all() {
    for (size_t n : frozen_) cluster_->thaw(n);
    frozen_.clear();
  }

  NodeLayout layout(size_t n) { return NodeLayout::under(cluster_->node(n).root()); }
  bool live(size_t n) { return cluster_->node(n).running() && !frozen_.count(n) && !cut_.count(n); }

  // Node 0's chunk cache goes, so every read rebuilds chunks from shards.
  void drop_cache() { cluster_->drop_chunk_cache(0); }

  // Node 0's manifest as it stands on disk: a copy, opened with its key.
  std::vector<morvane::core::FileRecord> manifest() {
    // A copy of a database the daemon is writing can catch a page half
    // written (the copy is no snapshot): such a copy does not open, and a
    // fresh one is taken.
    for (int attempt = 1;; ++attempt) {
      try {
        return manifest_copy();
      } catch (const std::exception& e) {
        if (attempt == 5) throw;
        std::cout << "[ note ] manifest copy unreadable (" << e.what() << "), copying again\n";
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    }
  }
  std::vector<morvane::core::FileRecord> manifest_copy() {
    morvane::testing::TempDir copy;
    const fs::path db = layout(0).manifest_db_path();
    // The journal first: a checkpoint between the two copies then leaves
    // frames that are already in the main file, never a file without them.
    for (const char* suffix : {"-wal", ""}) {
      if (fs::exists(db.string() + suffix)) fs::copy_file(db.string() + suffix, copy.path() / (std::string("m.db") + suffix));
    }
    const std::string key = morvane::daemon::derive_manifest_key(cluster_->node(0).peer_id());
    auto m = morvane::core::open_manifest(copy.path() / "m.db", std::string_view(key));
    std::vector<morvane::core::FileRecord> out;
    for (const auto& p : m.list_file_paths()) out.push_back(m.get_file(p));
    m.close();
    return out;
  }

  // The node a shard row names, when it is one of the cluster's.
  std::optional<size_t> holder_node(const std::string& holder) {
    if (holder == morvane::core::kHolderLocal) return 0;
    for (size_t n = 0; n < kNodes; ++n)
      if (holder == cluster_->peer_addr(n)) return n;
    return std::nullopt;
  }
  // The shard row's file is where it says and its holder answers.
  bool shard_live(const morvane::core::ShardRecord& s) {
    const auto n = holder_node(s.peer_id);
    return n && live(*n) && fs::exists(layout(*n).shard_path(s.fragment_id));
  }
  // Fewest live shards over the file's chunks (the shard count for a file without chunks).
  size_t weakest_chunk(const morvane::core::FileRecord& f) {
    size_t weakest = kShards;
    for (const auto& c : f.chunks) {
      std::set<size_t> live_indices;
      for (const auto& s : f.shards)
        if (s.chunk_id == c.chunk_id && shard_live(s)) live_indices.insert(s.shard_index);
      weakest = std::min(weakest, live_indices.size());
    }
    return weakest;
  }

  // Every file with at least k live shards in each chunk reads back exact;
  // any other may fail, but never with wrong bytes. Returns how many must-reads.
  size_t expect_readable(const std::string& when) {
    SCOPED_TRACE(when + ", " + seed_note());
    drop_cache();
    const auto records = manifest();
    size_t must = 0;
    EXPECT_EQ(records.size(), model_.size());
    for (const auto& f : records) {
      const auto it = model_.find(f.virtual_path);
      if (it == model_.end()) {
        ADD_FAILURE() << "'" << f.virtual_path << "' is in the manifest but was never pushed";
        continue;
      }
      const bool enough = weakest_chunk(f) >= kData;
      must += enough;
      morvane::testing::HttpReply r;
      const auto got = files_->pull(f.virtual_path, &r);
      if (enough) {
        EXPECT_TRUE(got.has_value()) << f.virtual_path << ": " << r.status << " " << r.body;
      }
      if (got) {
        EXPECT_TRUE(*got == it->second) << f.virtual_path << " came back with other bytes";
      }
    }
    return must;
  }

  // One pass on node `n`; /sync answers 202 once a pass outlasts its 120 s
  // wait, and a pass that meets a frozen or cut-off peer can take that long.
  void sync(size_t n = 0) {
    const auto deadline = Clock::now() + std::chrono::seconds(300);
    int status = 0;
    do {
      status = cluster_->node(n).call("POST", "/sync").status;
    } while (status == 202 && Clock::now() < deadline);
    ASSERT_EQ(status, 200);
  }

  // Every shard row of every file names a live holder that has it.
  std::vector<std::string> not_placed() {
    std::vector<std::string> out;
    for (const auto& f : manifest()) {
      for (const auto& c : f.chunks) {
        std::set<size_t> live_indices;
        for (const auto& s : f.shards)
          if (s.chunk_id == c.chunk_id && shard_live(s)) live_indices.insert(s.shard_index);
        for (size_t i = 0; i < kShards; ++i)
          if (!live_indices.count(i)) out.push_back(f.virtual_path + ": " + c.chunk_id + "_" + std::to_string(i));
      }
    }
    return out;
  }

  // Redundancy whole again within two passes, and every file exact.
  void expect_restored(const std::string& when) {
    SCOPED_TRACE(when + ", " + seed_note());
    const auto began = Clock::now();
    int passes = 0;
    for (; passes < 2 && !not_placed().empty(); ++passes) ASSERT_NO_FATAL_FAILURE(sync());
    const auto missing = not_placed();
    EXPECT_TRUE(missing.empty()) << missing.size() << " shards not placed after two passes, first "
                                 << missing.front();
    EXPECT_EQ(expect_readable(when), model_.size());
    std::cout << "[ timing ] " << when << ": redundancy whole after " << passes << " pass(es), "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count() << " ms\n";
  }

  void repair_past_a_frozen_peer(const FileModel& files, std::chrono::milliseconds within);
  void partition_that_heals(const FileModel& before, const FileModel& during);

  uint32_t seed_ = 0;
  std::mt19937 rng_;
  std::unique_ptr<Cluster> cluster_;
  std::unique_ptr<NodeFiles> files_;
  FileModel model_;
  std::set<size_t> frozen_, cut_;
};

// Scenarios too long for every run: their cluster is not even built without the switch.
class HeavyNetworkFaults : public NetworkFaults {
 protected:
  void SetUp() override {
    if (!std::getenv("MORVANE_HEAVY")) GTEST_SKIP() << "runs with MORVANE_HEAVY=1";
    NetworkFaults::SetUp();
  }
};

TEST_F(NetworkFaults, PeersKilledAndFrozenDuringUploads) {
  // One upload to the end gives the span within which the faults land.
  const auto t0 = Clock::now();
  ASSERT_NO_FATAL_FAILURE(push_all(some_files(1)));
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0);

  const FileModel more = some_files(10);
  const auto [dead, stiff] = two_peers();
  SCOPED_TRACE("kill node " + std::to_string(dead) + ", freeze node " + std::to_string(stiff));
  auto pushes = push_in_background(more);
  const auto kill_at = random_moment(span), freeze_at = random_moment(span);
  std::this_thread::sleep_for(std::min(kill_at, freeze_at));
  kill_at < freeze_at ? cluster_->kill(dead) : freeze(stiff);
  std::this_thread::sleep_for(std::max(kill_at, freeze_at) - std::min(kill_at, freeze_at));
  kill_at < freeze_at ? freeze(stiff) : cluster_->kill(dead);
  EXPECT_EQ(pushes.get(), "") << "an upload failed while peers died or froze";
  for (const auto& [p, c] : more) model_[p] = c;

  expect_readable("one peer dead, one frozen");
  thaw_all();
  // The dead peer's shards are rebuilt elsewhere once its owner says it is gone.
  const auto removed = cluster_->node(0).call("POST", "/peers/remove",
                                              "{\"addr\":\"" + cluster_->peer_addr(dead) + "\"}", true);
  ASSERT_EQ(removed.status, 200) << removed.body;
  expect_restored("after uploads past a dead and a frozen peer");
}

TEST_F(NetworkFaults, PeersKilledAndFrozenDuringDownloads) {
  ASSERT_NO_FATAL_FAILURE(push_all(some_files(2)));
  drop_cache();
  const auto t0 = Clock::now();
  EXPECT_EQ(expect_readable("all peers up"), model_.size());
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0);

  const auto [dead, stiff] = two_peers();
  SCOPED_TRACE("kill node " + std::to_string(dead) + ", freeze node " + std::to_string(stiff));
  drop_cache();
  auto pulls = std::async(std::launch::async, [this] {
    std::string wrong;
    for (const auto& [p, c] : model_) {
      const auto got = files_->pull(p);
      if (got && *got != c) wrong += p + "\n";
    }
    return wrong;
  });
  std::this_thread::sleep_for(random_moment(span));
  cluster_->kill(dead);
  std::this_thread::sleep_for(random_moment(span));
  freeze(stiff);
  EXPECT_EQ(pulls.get(), "") << "a download handed out wrong bytes";
  expect_readable("one peer dead, one frozen");
  thaw_all();
  EXPECT_EQ(expect_readable("one peer dead"), model_.size());
}

// A repair pass rebuilds a dead peer's shards from the others while one of
// those freezes part-way and wakes again later. Reads with the cache dropped
// wait out the frozen peer once per pull, so the run grows with the files.
// The freeze lands within `within` of the pass's start.
void NetworkFaults::repair_past_a_frozen_peer(const FileModel& files, std::chrono::milliseconds within) {
  ASSERT_NO_FATAL_FAILURE(push_all(files));
  const auto [dead, stiff] = two_peers();
  SCOPED_TRACE("kill node " + std::to_string(dead) + ", freeze node " + std::to_string(stiff));
  cluster_->kill(dead);
  // A peer that only stops answering keeps its shards until its owner says
  // it is gone.
  const auto removed = cluster_->node(0).call("POST", "/peers/remove",
                                              "{\"addr\":\"" + cluster_->peer_addr(dead) + "\"}", true);
  ASSERT_EQ(removed.status, 200) << removed.body;
  drop_cache();
  const auto t0 = Clock::now();
  auto pass = std::async(std::launch::async, [this] {
    return cluster_->node(0).call("POST", "/sync").status;
  });
  std::this_thread::sleep_for(random_moment(within));
  freeze(stiff);
  const int status = pass.get();
  EXPECT_TRUE(status == 200 || status == 202) << status;
  std::cout << "[ timing ] pass with a peer frozen part-way: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count() << " ms\n";
  expect_readable("one peer dead, one frozen, after a pass");
  thaw_all();
  expect_restored("after a repair past a frozen peer");
}

// Two peers cut off from the rest and healed: uploads and passes on both
// sides in between, and afterwards no shard node 0 still points at is gone.
void NetworkFaults::partition_that_heals(const FileModel& before, const FileModel& during) {
  ASSERT_NO_FATAL_FAILURE(push_all(before));
  const auto [a, b] = two_peers();
  SCOPED_TRACE("cut nodes " + std::to_string(a) + " and " + std::to_string(b));
  for (size_t n : {a, b}) {
    ASSERT_TRUE(cluster_->cut(n));
    cut_.insert(n);
  }
  ASSERT_NO_FATAL_FAILURE(push_all(during));
  ASSERT_NO_FATAL_FAILURE(sync(0));
  for (size_t n : {a, b}) ASSERT_NO_FATAL_FAILURE(sync(n));
  EXPECT_EQ(expect_readable("during the partition"), model_.size());

  for (size_t n : {a, b}) ASSERT_TRUE(cluster_->heal(n));
  cut_.clear();
  for (size_t n = 1; n < kNodes; ++n) ASSERT_NO_FATAL_FAILURE(sync(n));
  // Nothing node 0 points at was deleted by either side meanwhile.
  for (const auto& f : manifest())
    for (const auto& s : f.shards) {
      const auto n = holder_node(s.peer_id);
      if (n) {
        EXPECT_TRUE(fs::exists(layout(*n).shard_path(s.fragment_id)))
            << s.fragment_id << " of '" << f.virtual_path << "' is gone from node " << *n << ", " << seed_note();
      }
    }
  expect_restored("after the partition healed");
}

// One file of three chunks: each pass and pull meets the faults in every
// chunk, and a pull waits out a frozen peer once.
TEST_F(NetworkFaults, PeerFrozenAndKilledDuringRepair) {
  // Its pass takes a few seconds: the freeze comes early enough to meet it.
  repair_past_a_frozen_peer({{"three.bin", random_text(2 * kChunk + 4321, seed_)}},
                            std::chrono::milliseconds(800));
}
TEST_F(NetworkFaults, PartitionThatHeals) {
  partition_that_heals({{"before.bin", random_text(2 * kChunk + 4321, seed_)}},
                       {{"during.bin", random_text(2 * kChunk + 99, seed_ + 1)}});
}

// The same over three files each of all sizes.
TEST_F(HeavyNetworkFaults, PeerFrozenAndKilledDuringRepair) {
  repair_past_a_frozen_peer(some_files(3), std::chrono::seconds(3));
}
TEST_F(HeavyNetworkFaults, PartitionThatHeals) { partition_that_heals(some_files(4), some_files(40)); }

}  // namespace
