#include "daemon/node/test_node.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "daemon/logging/log_capture.h"
#include "daemon/p2p/sim_network.h"
#include "testing/random_data.h"
#include "testing/sim_time.h"

namespace morvane::daemon::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using morvane::testing::SimTime;

struct Outcome {
  std::string pulled;
  int64_t hosted = 0;  // shards the holders keep for the owner
  std::vector<SimTime::Fired> fired;
  std::chrono::steady_clock::duration pull_took{};
};

struct Scene {
  size_t holders = 2;
  std::chrono::steady_clock::duration min_latency = 1ms, max_latency = 30ms;
  // The first holder is switched off before the pull.
  bool first_holder_gone = false;
};

// An owner and its holders (2+1 shards) on simulated time with every piece
// of their work on the test's one thread: the owner pushes a file, drops
// its cached chunks and reads it back from the holders.
Outcome push_and_pull(uint64_t seed, const std::string& data, const Scene& scene = {}) {
  asio::io_context io;
  SimTime time;  // destroyed before the io_context, as it asks
  p2p::SimNetwork::Options net_options;
  net_options.seed = seed;
  net_options.min_latency = scene.min_latency;
  net_options.max_latency = scene.max_latency;
  p2p::SimNetwork net(io.get_executor(), time, net_options);
  const NodeRuntime runtime{time, io.get_executor(), io.get_executor()};

  std::vector<std::string> ips = {"192.0.2.10"};
  for (size_t i = 0; i < scene.holders; ++i) ips.push_back("192.0.2." + std::to_string(11 + i));
  auto nodes = owner_and_holders(io.get_executor(), net, runtime, ips);
  auto step = [&](awaitable<void> body) {
    bool done = false;
    asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
      if (e) ADD_FAILURE() << "step failed";
      done = true;
    });
    EXPECT_TRUE(morvane::testing::run_simulation(io, time, [&] { return done; }));
  };
  for (size_t i = 0; i < ips.size(); ++i) step(nodes[i]->listen(ips[i] + ":7474"));

  const TestNode& owner = *nodes[0];
  const fs::path source = owner.dir() / "source.bin";
  const fs::path dest = owner.dir() / "pulled.bin";
  morvane::testing::write_text(source, data);
  step([&]() -> awaitable<void> {
    co_await pipeline::push_file(owner.pipeline(), source.string(), "/f.bin");
  }());
  for (auto it = fs::recursive_directory_iterator(owner.layout().chunks_dir());
       it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().extension() == ".enc") fs::remove(it->path());
  }
  if (scene.first_holder_gone) net.blackhole(ips[1]);
  const auto pull_started = time.now();
  step([&]() -> awaitable<void> {
    co_await pipeline::pull_file(owner.pipeline(), "/f.bin", dest.string());
  }());
  Outcome out{morvane::testing::read_text(dest), 0, time.fired(), time.now() - pull_started};
  for (size_t i = 1; i < ips.size(); ++i) out.hosted += nodes[i]->quota()->count_hosted_shards(owner.peer_id());
  nodes.clear();
  return out;
}

// The test node takes the clock and executors it is handed, databases and
// pipeline included: on simulated time nothing runs on a thread of its own,
// so a run replays from its seed, down to each timer's firing.
TEST(TestNodeOnSimulatedTime, APushAndPullReplayFromTheSeed) {
  LogCapture logs(debug_log_filter());
  const std::string data = morvane::testing::random_text(150000, 5);
  const Outcome first = push_and_pull(3, data);
  EXPECT_EQ(first.pulled, data);
  EXPECT_GT(first.hosted, 0) << logs.text();
  EXPECT_TRUE(logs.has("Downloaded '/f.bin'")) << logs.text();
  EXPECT_FALSE(first.fired.empty());
  const Outcome second = push_and_pull(3, data);
  EXPECT_EQ(second.pulled, data);
  EXPECT_EQ(second.hosted, first.hosted);
  EXPECT_EQ(second.fired, first.fired);
}

// A cold pull asks two holders of each chunk's three, and the third only
// for a chunk whose shard from the first two does not come: with holders
// that answer in step, each chunk moves two shards; with one of them gone,
// still two, and the pull waits for no connect bound (5 s).
TEST(TestNodeOnSimulatedTime, AColdPullAsksTheSpareHolderOnlyWhenOneIsSlow) {
  const std::string data = morvane::testing::random_text(150000, 6);  // three chunks
  for (bool gone : {false, true}) {
    SCOPED_TRACE(gone ? "one holder gone" : "every holder answers");
    LogCapture logs(debug_log_filter());
    const Outcome out = push_and_pull(4, data, Scene{3, 10ms, 10ms, gone});
    EXPECT_EQ(out.pulled, data);
    EXPECT_EQ(logs.count("[read] host"), 6u) << logs.text();
    EXPECT_LT(out.pull_took, 1s);
  }
}

}  // namespace
}  // namespace morvane::daemon::testing
