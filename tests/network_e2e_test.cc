// Six real daemons, each in its own network namespace on one bridge, storing
// with 4 data + 2 parity shards: files pushed on one node spread over the
// others and come back bit-exact with the node's cache gone and one peer
// killed; a pass places the lost shards again, and the files still read with
// a second peer gone; a deleted file's shards leave the peers. Needs root and
// `ip netns`; skipped otherwise.
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/env/layout.h"
#include "testing/cluster.h"
#include "testing/random_data.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
using morvane::testing::random_text;
using morvane::core::env::NodeLayout;
using morvane::testing::Cluster;
using morvane::testing::read_text;
using morvane::testing::write_text;

constexpr size_t kNodes = 6;
constexpr size_t kShards = 6;
// Small chunks keep the data in MiB while files still span several chunks.
constexpr size_t kChunk = 1 << 20;

struct TestFile {
  std::string path;
  std::string content;
};


// Compressible: words of a small vocabulary in random order.
std::string prose(size_t n, uint32_t seed) {
  static const char* const kWords[] = {"shard ", "chunk ", "peer ", "parity ", "manifest ",
                                       "the ",   "a ",     "of ",   "stores ", "keeps\n"};
  std::mt19937 rng(seed);
  std::string out;
  while (out.size() < n) out += kWords[rng() % std::size(kWords)];
  out.resize(n);
  return out;
}

class NetworkRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    auto config = Cluster::cluster_config();
    config.chunk_size_bytes = kChunk;
    // Passes run only when the test asks for one.
    config.check_interval_secs = 3600;
    cluster_ = std::make_unique<Cluster>(MORVANE_DAEMON_PATH, "mvnet", kNodes, config);
    if (!cluster_->ok) GTEST_SKIP() << "ip netns with veth links and a bridge is not available here";
    ASSERT_NO_FATAL_FAILURE(cluster_->start_and_link());
    ASSERT_NO_FATAL_FAILURE(cluster_->unlock(0));
  }

  static std::string transfer_path(const std::string& name) {
    return "/tmp/morvane_net_" + std::to_string(::getpid()) + "_" + name;
  }

  void push(const TestFile& f) {
    const std::string local = transfer_path("in");
    write_text(local, f.content);
    const auto reply = cluster_->node(0).call(
        "POST", "/files/push", "{\"local_path\":\"" + local + "\",\"virtual_path\":\"" + f.path + "\"}", true);
    fs::remove(local);
    ASSERT_EQ(reply.status, 200) << f.path << ": " << reply.body;
  }

  // The file's bytes as node 0 hands them out, or the failure's text.
  std::string pull(const std::string& path, int& status) {
    const std::string dest = transfer_path("out");
    fs::remove(dest);
    const auto reply =
        cluster_->node(0).call("GET", "/files/pull?virtual_path=" + path + "&dest_path=" + dest);
    status = reply.status;
    std::string got = status == 200 ? read_text(dest) : reply.body;
    fs::remove(dest);
    return got;
  }

  // One whole pass on node 0.
  void sync() {
    const auto reply = cluster_->node(0).call("POST", "/sync");
    ASSERT_EQ(reply.status, 200) << reply.body;
    ASSERT_NE(reply.body.find("\"ok\""), std::string::npos) << reply.body;
  }

  NodeLayout layout(size_t i) { return NodeLayout::under(cluster_->node(i).root()); }

  // The chunks node 0 keeps in its cache.
  std::vector<std::string> cached_chunks() {
    std::vector<std::string> ids;
    for (const auto& e : fs::recursive_directory_iterator(layout(0).chunks_dir()))
      if (e.path().extension() == ".enc") ids.push_back(e.path().stem().string());
    return ids;
  }

  // For each shard index of the chunk: the running nodes whose store holds it.
  std::map<size_t, std::set<size_t>> holders(const std::string& chunk_id) {
    std::map<size_t, std::set<size_t>> out;
    for (size_t shard = 0; shard < kShards; ++shard) {
      const std::string fragment = chunk_id + "_" + std::to_string(shard);
      for (size_t n = 0; n < kNodes; ++n)
        if (cluster_->node(n).running() && fs::exists(layout(n).shard_path(fragment))) out[shard].insert(n);
    }
    return out;
  }

  std::unique_ptr<Cluster> cluster_;
};

TEST_F(NetworkRoundTrip, FilesSurviveALostCacheAndAKilledPeerAndRedundancyComesBack) {
  const std::vector<TestFile> files = {
      {"empty.txt", ""},
      {"one.bin", "x"},
      {"below.bin", random_text(kChunk - 1, 1)},
      {"above.bin", random_text(kChunk + 1, 2)},
      {"prose.txt", prose(3 * kChunk + 4321, 3)},
      {"random.bin", random_text(2 * kChunk + 777, 4)},
  };
  for (const auto& f : files) ASSERT_NO_FATAL_FAILURE(push(f));

  // Six shards over five peers on five machines: every peer takes one of
  // each chunk, one takes a second (never more than the two parity shards),
  // and none stays on node 0.
  const auto chunks = cached_chunks();
  ASSERT_GE(chunks.size(), 10u);
  for (const auto& chunk : chunks) {
    const auto placed = holders(chunk);
    std::set<size_t> nodes;
    for (size_t shard = 0; shard < kShards; ++shard) {
      ASSERT_EQ(placed.count(shard), 1u) << chunk << "_" << shard << " is nowhere";
      EXPECT_EQ(placed.at(shard).size(), 1u) << chunk << "_" << shard;
      nodes.insert(placed.at(shard).begin(), placed.at(shard).end());
    }
    EXPECT_EQ(nodes, (std::set<size_t>{1, 2, 3, 4, 5})) << chunk;
    std::map<size_t, size_t> per_node;
    for (const auto& [shard, on] : placed)
      for (size_t n : on) ++per_node[n];
    for (const auto& [n, count] : per_node) EXPECT_LE(count, 2u) << chunk << " on node " << n;
  }

  auto drop_cache = [&] {
    for (const auto& chunk : chunks) fs::remove(layout(0).local_chunk_path(chunk));
  };
  auto pull_all = [&](const char* when) {
    for (const auto& f : files) {
      int status = 0;
      const std::string got = pull(f.path, status);
      ASSERT_EQ(status, 200) << when << ", " << f.path << ": " << got;
      EXPECT_TRUE(got == f.content) << when << ", " << f.path << " came back different";
    }
  };
  auto missing = [&] {
    std::vector<std::string> lost;
    for (const auto& chunk : chunks) {
      const auto placed = holders(chunk);
      for (size_t shard = 0; shard < kShards; ++shard)
        if (!placed.count(shard)) lost.push_back(chunk + "_" + std::to_string(shard));
    }
    return lost;
  };

  // Node 0's cache gone and one peer dead: every chunk comes from shards.
  drop_cache();
  cluster_->kill(3);
  ASSERT_NO_FATAL_FAILURE(pull_all("one peer dead"));

  // A peer that only stops answering may be restarting and keeps its
  // shards; once its owner removes it, the pass, again without a cache,
  // rebuilds its shards onto live nodes; two passes at most.
  const auto removed = cluster_->node(0).call("POST", "/peers/remove",
                                              "{\"addr\":\"" + cluster_->peer_addr(3) + "\"}", true);
  ASSERT_EQ(removed.status, 200) << removed.body;
  drop_cache();
  const auto began = std::chrono::steady_clock::now();
  int passes = 0;
  while (passes < 2 && (passes == 0 || !missing().empty())) {
    ASSERT_NO_FATAL_FAILURE(sync());
    ++passes;
  }
  const auto took = std::chrono::steady_clock::now() - began;
  const auto lost = missing();
  EXPECT_TRUE(lost.empty()) << lost.size() << " shards not rebuilt, first " << lost.front();
  // Every chunk healthy again by the manifest's count too (an empty file
  // has no chunk and is recoverable as it is).
  const auto report = nlohmann::json::parse(cluster_->node(0).call("GET", "/files/check").body, nullptr, false);
  ASSERT_TRUE(report.contains("files")) << report.dump();
  // Whether a manifest copy has reached a peer yet is the replication's
  // business, not the repair's: only the shards are judged here.
  for (const auto& f : report["files"]) {
    EXPECT_EQ(f["healthy_chunks"], f["total_chunks"]) << f.dump();
    EXPECT_TRUE(f["reason"] == "" || f["reason"] == "manifest_not_on_peer") << f.dump();
  }
  std::cout << "[ measure  ] redundancy back after " << passes << " pass(es), "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms, "
            << chunks.size() << " chunks\n";

  // The rebuilt shards are where the manifest says: with a second peer gone
  // and no cache, some chunks can only be read with their help.
  drop_cache();
  cluster_->kill(5);
  ASSERT_NO_FATAL_FAILURE(pull_all("after the repair, a second peer dead"));
}

TEST_F(NetworkRoundTrip, DeletingAFileRemovesItsShardsFromThePeers) {
  ASSERT_NO_FATAL_FAILURE(push({"gone.bin", random_text(2 * kChunk, 7)}));
  ASSERT_NO_FATAL_FAILURE(push({"kept.bin", random_text(kChunk / 2, 8)}));
  const auto all = cached_chunks();  // the one left after the delete is kept.bin's
  ASSERT_EQ(all.size(), 3u);

  const auto reply = cluster_->node(0).call("DELETE", "/files/gone.bin");
  ASSERT_EQ(reply.status, 200) << reply.body;

  // The copies go only once every peer holds a manifest copy that no longer
  // names them: the next snapshot waits out the per-peer interval (30 s)
  // after the one that carried kept.bin. Wait, bounded, for them to go.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(75);
  auto left = cached_chunks();
  while (left.size() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    left = cached_chunks();
  }
  ASSERT_EQ(left.size(), 1u);

  auto shards_left = [&](const std::string& chunk) {
    size_t n = 0;
    for (const auto& [shard, nodes] : holders(chunk)) n += nodes.size();
    return n;
  };
  for (const auto& chunk : all) {
    if (chunk == left.front()) continue;
    while (shards_left(chunk) > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(shards_left(chunk), 0u) << chunk << " still has shards on the peers";
  }
  EXPECT_EQ(shards_left(left.front()), kShards) << "the other file lost shards";
}

}  // namespace
