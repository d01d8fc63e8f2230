// A bounded soak of one built daemon: random pushes, pulls, chunk patches,
// renames, deletes and restarts (graceful and SIGKILL), with the node's whole
// content checked against a model after every step. About a minute by
// default; MORVANE_SOAK_SECS sets the length, MORVANE_SEED replays a run.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <string>

#include "testing/daemon_process.h"
#include "testing/node_files.h"
#include "testing/random_data.h"

namespace {

using morvane::testing::DaemonProcess;
using morvane::testing::FileModel;
using morvane::testing::NodeFiles;
using Clock = std::chrono::steady_clock;

constexpr size_t kChunk = 4 << 20;  // chunk_size_bytes of the test config

class Soak {
 public:
  explicit Soak(uint32_t seed) : rng_(seed), files_(daemon_) { daemon_.reply_bound = std::chrono::seconds(60); }

  void start() {
    ASSERT_NO_FATAL_FAILURE(daemon_.start());
    ASSERT_EQ(files_.unlock().status, 204);
  }

  // One random step; its description goes to `what`.
  // How many steps of each kind ran (by the first word of their description).
  std::map<std::string, int> counts;

  void step(std::string& what) {
    struct Count {
      std::map<std::string, int>& counts;
      std::string& what;
      ~Count() { ++counts[what.substr(0, what.find(' '))]; }
    } count{counts, what};
    const int kind = pick(100);
    if (kind < 30) return push(what);
    if (kind < 45) return pull(what);
    if (kind < 60) return patch(what);
    if (kind < 72) return rename(what);
    if (kind < 85) return remove(what);
    if (kind < 92) return restart(what, false);
    return restart(what, true);
  }

  // The node holds exactly the model, every file bit-exact.
  void check() {
    const auto seen = files_.observe();
    ASSERT_EQ(mismatches(seen, morvane::testing::exactly(model_)), "");
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  std::string content() {
    // Mostly small files, now and then an empty one or one of several chunks;
    // at most two of those at a time, since every check reads every file.
    size_t big = 0;
    for (const auto& [p, c] : model_) big += c.size() > kChunk;
    const int kind = pick(10);
    size_t n = kind == 0                  ? 0
               : kind < 9 || big >= 2     ? static_cast<size_t>(pick(200000))
                                          : kChunk + pick(kChunk + kChunk / 2);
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
    const size_t chunks = (m.size() + kChunk - 1) / kChunk;
    if (chunks == 0) {
      what = "patch of empty " + p;
      EXPECT_EQ(files_.patch(p, 0, "x").status, 500);
      return;
    }
    const size_t index = static_cast<size_t>(pick(static_cast<int>(chunks)));
    const bool last = index + 1 == chunks;
    const std::string slice =
        morvane::testing::random_text(last ? 1 + pick(kChunk) : kChunk, static_cast<uint32_t>(rng_()));
    what = "patch " + p + " chunk " + std::to_string(index) + " (" + std::to_string(slice.size()) + " bytes)";
    const auto r = files_.patch(p, index, slice);
    ASSERT_EQ(r.status, 200) << r.body;
    m = m.substr(0, index * kChunk) + slice + (last ? "" : m.substr((index + 1) * kChunk));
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
    if (hard) {
      daemon_.kill_now();
    } else {
      ASSERT_EQ(daemon_.call("POST", "/shutdown").status, 204);
      ASSERT_EQ(daemon_.wait_exit(), 0);
    }
    start();
  }

  std::mt19937 rng_;
  DaemonProcess daemon_{MORVANE_DAEMON_PATH};
  NodeFiles files_;
  FileModel model_;
};

TEST(Soak, RandomFileWorkAndRestartsKeepEveryListedFileExact) {
  uint32_t seed = std::random_device{}();
  if (const char* s = std::getenv("MORVANE_SEED")) seed = static_cast<uint32_t>(std::strtoul(s, nullptr, 10));
  const char* secs = std::getenv("MORVANE_SOAK_SECS");
  const auto budget = std::chrono::seconds(secs ? std::atoi(secs) : 60);
  std::cout << "[ seed ] MORVANE_SEED=" << seed << std::endl;
  SCOPED_TRACE("MORVANE_SEED=" + std::to_string(seed));

  Soak soak(seed);
  ASSERT_NO_FATAL_FAILURE(soak.start());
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

}  // namespace
