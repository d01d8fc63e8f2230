// Bounded soaks of built daemons: random pushes, pulls, chunk patches,
// renames, deletes and restarts (graceful and SIGKILL), with the node's whole
// content checked against a model after every step; once on one daemon, and
// once on a node with three peers in network namespaces that also stop,
// restart and come back while the node runs passes (root only). About a
// minute each by default; MORVANE_SOAK_SECS sets the length, MORVANE_SEED
// replays a run.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>

#include "testing/cluster.h"
#include "testing/daemon_process.h"
#include "testing/node_files.h"
#include "testing/random_data.h"

namespace {

using morvane::testing::Cluster;
using morvane::testing::DaemonProcess;
using morvane::testing::FileModel;
using morvane::testing::NodeFiles;
using Clock = std::chrono::steady_clock;

class Soak {
 public:
  // Drives `node`, whose files are cut in chunks of `chunk` bytes.
  Soak(DaemonProcess& node, size_t chunk, uint32_t seed)
      : rng_(seed), chunk_(chunk), daemon_(node), files_(node) {}
  virtual ~Soak() = default;

  void start() {
    ASSERT_NO_FATAL_FAILURE(daemon_.start());
    unlock();
  }
  void unlock() { ASSERT_EQ(files_.unlock().status, 204); }

  // One random step; its description goes to `what`.
  // How many steps of each kind ran (by the first word of their description).
  std::map<std::string, int> counts;

  void step(std::string& what) {
    struct Count {
      std::map<std::string, int>& counts;
      std::string& what;
      ~Count() { ++counts[what.substr(0, what.find(' '))]; }
    } count{counts, what};
    step_of(pick(100), what);
  }

  // The node holds exactly the model, every file bit-exact.
  virtual void check() {
    const auto seen = files_.observe();
    ASSERT_EQ(mismatches(seen, morvane::testing::exactly(model_)), "");
  }

 protected:
  // The step of kind 0..99.
  virtual void step_of(int kind, std::string& what) {
    if (kind < 30) return push(what);
    if (kind < 45) return pull(what);
    if (kind < 60) return patch(what);
    if (kind < 72) return rename(what);
    if (kind < 85) return remove(what);
    if (kind < 92) return restart(what, false);
    return restart(what, true);
  }

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  std::string content() {
    // Mostly small files, now and then an empty one or one of several chunks;
    // at most two of those at a time, since every check reads every file.
    size_t big = 0;
    for (const auto& [p, c] : model_) big += c.size() > chunk_;
    const int kind = pick(10);
    size_t n = kind == 0                  ? 0
               : kind < 9 || big >= 2     ? static_cast<size_t>(pick(200000))
                                          : chunk_ + pick(chunk_ + chunk_ / 2);
    return morvane::testing::random_text(n, static_cast<uint32_t>(rng_()));
  }

  // An existing path most of the time, else a new one.
  std::string path(bool existing) {
    if (existing && !model_.empty()) {
      auto it = model_.begin();
      std::advance(it, pick(static_cast<int>(model_.size())));
      return it->first;
    }
    return "f" + std::to_string(pick(12)) + (pick(2) ? ".bin" : ".txt");
  }

  void push(std::string& what) {
    const std::string p = path(pick(3) == 0), c = content();
    what = "push " + p + " (" + std::to_string(c.size()) + " bytes)";
    const auto r = files_.push(p, c);
    ASSERT_EQ(r.status, 200) << r.body;
    model_[p] = c;
  }

  void pull(std::string& what) {
    const std::string p = path(pick(4) != 0);
    what = "pull " + p;
    const auto got = files_.pull(p);
    const auto it = model_.find(p);
    if (it == model_.end()) {
      EXPECT_FALSE(got.has_value()) << "a path never stored reads back";
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_TRUE(*got == it->second) << "different bytes";
    }
  }

  // Replaces a whole middle chunk, or the last chunk by a slice of another length.
  void patch(std::string& what) {
    if (model_.empty()) return push(what);
    const std::string p = path(true);
    std::string& m = model_[p];
    const size_t chunks = (m.size() + chunk_ - 1) / chunk_;
    if (chunks == 0) {
      what = "patch of empty " + p;
      EXPECT_EQ(files_.patch(p, 0, "x").status, 500);
      return;
    }
    const size_t index = static_cast<size_t>(pick(static_cast<int>(chunks)));
    const bool last = index + 1 == chunks;
    const std::string slice =
        morvane::testing::random_text(last ? 1 + pick(chunk_) : chunk_, static_cast<uint32_t>(rng_()));
    what = "patch " + p + " chunk " + std::to_string(index) + " (" + std::to_string(slice.size()) + " bytes)";
    const auto r = files_.patch(p, index, slice);
    // Patches come as the mount program cuts them, in 4 MiB slices: one is
    // refused, and changes nothing, unless it covers exactly the stored chunk.
    constexpr size_t kSlice = 4 << 20;
    const size_t stored = std::min(chunk_, m.size() - index * chunk_);
    const bool exact = index * chunk_ == index * kSlice &&
                       (last ? stored <= kSlice && slice.size() <= kSlice : stored == kSlice && slice.size() == kSlice);
    if (!exact) {
      ASSERT_EQ(r.status, 400) << r.body;
      return;
    }
    ASSERT_EQ(r.status, 200) << r.body;
    m = m.substr(0, index * chunk_) + slice + (last ? "" : m.substr((index + 1) * chunk_));
  }

  void rename(std::string& what) {
    if (model_.empty()) return push(what);
    const std::string from = path(true);
    std::string to = path(pick(3) == 0);
    if (to == from) to = "moved-" + from;
    what = "rename " + from + " -> " + to;
    const auto r = files_.rename(from, to);
    if (model_.count(to)) {
      // Onto a taken path (or itself): refused, nothing changes.
      EXPECT_EQ(r.status, 404) << r.body;
      return;
    }
    ASSERT_EQ(r.status, 200) << r.body;
    model_[to] = std::move(model_[from]);
    model_.erase(from);
  }

  void remove(std::string& what) {
    const std::string p = path(pick(5) != 0);
    what = "delete " + p;
    const auto r = files_.remove(p);
    EXPECT_EQ(r.status, model_.count(p) ? 200 : 404) << r.body;
    model_.erase(p);
  }

  void restart(std::string& what, bool hard) {
    what = hard ? "SIGKILL and start" : "shutdown and start";
    ASSERT_NO_FATAL_FAILURE(stop(daemon_, hard));
    start();
  }

  // Stops a daemon with SIGKILL, or asks it to shut down and waits for it.
  static void stop(DaemonProcess& d, bool hard) {
    if (hard) {
      d.kill_now();
      return;
    }
    ASSERT_EQ(d.call("POST", "/shutdown").status, 204);
    ASSERT_EQ(d.wait_exit(), 0);
  }

  std::mt19937 rng_;
  const size_t chunk_;
  DaemonProcess& daemon_;
  NodeFiles files_;
  FileModel model_;
};

// Node 0 of a cluster of four, storing 4 + 2 shards on its three peers (two
// each), while the peers stop (SIGKILL or shutdown), come back or restart,
// and node 0 runs passes. At most two peers are down at a time. With one
// down every chunk still has k shards on live holders, so node 0's chunk
// cache is dropped before each check and every file is rebuilt from shards;
// with two down the files must still read back, from the cache.
class NetworkSoak : public Soak {
 public:
  static constexpr size_t kNodes = 4;
  static constexpr size_t kNetChunk = 1 << 20;

  NetworkSoak(Cluster& cluster, uint32_t seed)
      : Soak(cluster.node(0), kNetChunk, seed), cluster_(cluster) {}

  void check() override {
    if (down_.size() <= 1) cluster_.drop_chunk_cache(0);
    Soak::check();
  }

 protected:
  void step_of(int kind, std::string& what) override {
    if (kind < 12) return peer_down_or_up(what);
    if (kind < 18) return peer_restart(what);
    if (kind < 26) return sync(what);
    Soak::step_of(pick(100), what);
  }

 private:
  size_t some_peer(bool down) {
    std::vector<size_t> from;
    for (size_t n = 1; n < kNodes; ++n)
      if (down_.count(n) == static_cast<size_t>(down)) from.push_back(n);
    return from.at(static_cast<size_t>(pick(static_cast<int>(from.size()))));
  }

  void peer_down_or_up(std::string& what) {
    if (down_.size() < 2 && (down_.empty() || pick(2))) {
      const size_t n = some_peer(false);
      const bool hard = pick(2);
      what = "peer-down " + std::to_string(n) + (hard ? " (SIGKILL)" : " (shutdown)");
      ASSERT_NO_FATAL_FAILURE(stop(cluster_.node(n), hard));
      down_.insert(n);
      return;
    }
    const size_t n = some_peer(true);
    what = "peer-up " + std::to_string(n);
    ASSERT_NO_FATAL_FAILURE(cluster_.node(n).start());
    down_.erase(n);
  }

  void peer_restart(std::string& what) {
    const size_t n = some_peer(false);
    const bool hard = pick(2);
    what = "peer-restart " + std::to_string(n) + (hard ? " (SIGKILL)" : " (shutdown)");
    ASSERT_NO_FATAL_FAILURE(stop(cluster_.node(n), hard));
    ASSERT_NO_FATAL_FAILURE(cluster_.node(n).start());
  }

  void sync(std::string& what) {
    what = "sync with " + std::to_string(down_.size()) + " peer(s) down";
    // /sync answers 202 once a pass outlasts its wait; the pass goes on.
    const auto deadline = Clock::now() + std::chrono::seconds(300);
    int status = 0;
    do {
      status = daemon_.call("POST", "/sync").status;
    } while (status == 202 && Clock::now() < deadline);
    ASSERT_EQ(status, 200);
  }

  Cluster& cluster_;
  std::set<size_t> down_;
};

uint32_t soak_seed() {
  uint32_t seed = std::random_device{}();
  if (const char* s = std::getenv("MORVANE_SEED")) seed = static_cast<uint32_t>(std::strtoul(s, nullptr, 10));
  std::cout << "[ seed ] MORVANE_SEED=" << seed << std::endl;
  return seed;
}

// Steps and checks for the soak's time budget; the first failure ends it.
void run_soak(Soak& soak) {
  const char* secs = std::getenv("MORVANE_SOAK_SECS");
  const auto budget = std::chrono::seconds(secs ? std::atoi(secs) : 60);
  const auto end = Clock::now() + budget;
  int steps = 0;
  while (Clock::now() < end) {
    std::string what;
    SCOPED_TRACE("step " + std::to_string(steps));
    ASSERT_NO_FATAL_FAILURE(soak.step(what)) << what;
    ASSERT_NO_FATAL_FAILURE(soak.check()) << "after " << what;
    if (::testing::Test::HasFailure()) FAIL() << "after " << what;
    ++steps;
  }
  std::cout << "[ soak ] " << steps << " steps:";
  for (const auto& [kind, n] : soak.counts) std::cout << " " << n << " " << kind;
  std::cout << std::endl;
}

TEST(Soak, RandomFileWorkAndRestartsKeepEveryListedFileExact) {
  const uint32_t seed = soak_seed();
  SCOPED_TRACE("MORVANE_SEED=" + std::to_string(seed));
  DaemonProcess daemon(MORVANE_DAEMON_PATH);
  daemon.reply_bound = std::chrono::seconds(60);
  Soak soak(daemon, 4 << 20, seed);  // the test config's chunk size
  ASSERT_NO_FATAL_FAILURE(soak.start());
  run_soak(soak);
}

TEST(Soak, PeersStoppingAndRestartingUnderFileWorkLoseNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  const uint32_t seed = soak_seed();
  SCOPED_TRACE("MORVANE_SEED=" + std::to_string(seed));
  auto config = Cluster::cluster_config();
  config.chunk_size_bytes = NetworkSoak::kNetChunk;
  config.check_interval_secs = 3600;  // passes run as steps
  Cluster cluster(MORVANE_DAEMON_PATH, "mvsoak", NetworkSoak::kNodes, config);
  if (!cluster.ok) GTEST_SKIP() << "ip netns with veth links and a bridge is not available here";
  cluster.node(0).reply_bound = std::chrono::seconds(130);
  ASSERT_NO_FATAL_FAILURE(cluster.start_and_link());
  NetworkSoak soak(cluster, seed);
  ASSERT_NO_FATAL_FAILURE(soak.unlock());
  run_soak(soak);
}

}  // namespace
