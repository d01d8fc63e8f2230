// Whole nodes in one process: the real Node, started from its command line
// and configuration, on the simulated network and clock, with every piece of
// its work on the test's one thread. A scenario played twice from one seed
// must give the same trace and the same bytes.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <spdlog/sinks/base_sink.h>

#include <filesystem>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "core/db/quota_db.h"
#include "daemon/logging/logging.h"
#include "daemon/maintenance/peer_check.h"
#include "daemon/maintenance/sync_pass.h"
#include "daemon/node/app_state.h"
#include "daemon/node/node.h"
#include "daemon/node/wiring.h"
#include "daemon/p2p/sim_network.h"
#include "daemon/pipeline/pipeline.h"
#include "testing/daemon_process.h"
#include "testing/real_env.h"
#include "testing/sim_time.h"
#include "testing/temp_root.h"

namespace morvane::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using morvane::testing::SimTime;

// Records each log line's target, level and text, nothing of the wall clock.
class TraceSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines;

 protected:
  void sink_it_(const spdlog::details::log_msg& m) override {
    lines.push_back(fmt::format("{} {} {}", m.logger_name, spdlog::level::to_string_view(m.level),
                                std::string_view(m.payload.data(), m.payload.size())));
  }
  void flush_() override {}
};

struct Outcome {
  std::vector<std::string> trace;  // log lines, then the clock's firings
  std::string pulled;
  std::string pushed;
};

// Discovery off and no STUN servers (nothing leaves the process); the timed
// road of the background cycle never comes within the scenario.
std::string config_text(const std::string& peer_id) {
  morvane::testing::TestConfig c;
  c.data_shards = 2;
  c.parity_shards = 1;
  c.chunk_size_bytes = 65536;
  c.check_interval_secs = 1000000;
  std::string text = morvane::testing::test_config_text(c);
  const std::string unknown = "peer_id = \"unknown\"";
  text.replace(text.find(unknown), unknown.size(), "peer_id = \"" + peer_id + "\"");
  return text;
}

Outcome play(uint64_t seed) {
  asio::io_context io;
  SimTime time;  // destroyed before the io_context, as it asks
  p2p::SimNetwork::Options net_options;
  net_options.seed = seed;
  net_options.min_latency = 1ms;
  net_options.max_latency = 40ms;
  p2p::SimNetwork net(io.get_executor(), time, net_options);
  // Everything a node would run on threads of its own runs on `io`.
  const NodeRuntime runtime{time, io.get_executor(), io.get_executor()};

  const std::vector<std::string> ips = {"192.0.2.10", "192.0.2.11", "192.0.2.12", "192.0.2.13"};
  std::vector<std::string> ids;
  for (size_t i = 0; i < ips.size(); ++i) ids.push_back(std::string(63, "abcd"[i]) + "1");
  auto addr = [&](size_t i) { return ips[i] + ":7474"; };

  auto sink = std::make_shared<TraceSink>();
  std::vector<std::unique_ptr<morvane::testing::TempRoot>> roots;
  std::vector<std::unique_ptr<Node>> nodes;
  std::vector<int> ended(ips.size(), -1);
  for (size_t i = 0; i < ips.size(); ++i) {
    roots.push_back(std::make_unique<morvane::testing::TempRoot>());
    const auto& layout = roots[i]->layout();
    for (const auto& dir : layout.node_dirs()) fs::create_directories(dir);
    morvane::testing::write_text(layout.config_path(), config_text(ids[i]));
    // Node 0 owns the file and lists the others; they list it.
    auto quota = core::open_quota_db(morvane::testing::real_env(), layout.quota_db_path());
    for (size_t j = 0; j < ips.size(); ++j) {
      if (j != i && (i == 0 || j == 0)) quota.upsert_peer(core::PeerRecord{ids[j], addr(j)});
    }
    nodes.push_back(std::make_unique<Node>(morvane::testing::real_env(), layout, runtime, net.host(ips[i])));
  }
  for (size_t i = 0; i < nodes.size(); ++i) {
    const std::string listen = addr(i);
    auto run = [](Node& node, std::string listen) -> awaitable<int> {
      const char* argv[] = {"morvane-daemon", "--listen", listen.c_str(), "--api", "127.0.0.1:0"};
      co_return co_await node.run(5, argv);
    };
    asio::co_spawn(io, run(*nodes[i], listen), [&ended, i](std::exception_ptr e, int status) {
      ended[i] = e ? 100 : status;
    });
  }
  // Runs what is ready, then moves time to the next timer (noting when in
  // the trace), until done() holds.
  const auto t0 = time.now();
  auto settle = [&](auto done) {
    for (size_t fired = 0;; ++fired) {
      io.restart();
      while (io.poll() > 0) io.restart();
      if (done()) return;
      ASSERT_LT(fired, 100000u);
      ASSERT_TRUE(time.fire_next());
      sink->lines.push_back(fmt::format("-- {} ns", (time.now() - t0).count()));
    }
  };
  // Start-up runs without waiting on time; from here every line is traced.
  settle([&] { return std::all_of(nodes.begin(), nodes.end(), [](auto& n) { return n->state() != nullptr; }); });
  for (size_t i = 0; i < nodes.size(); ++i) {
    // A configuration not taken would leave discovery on.
    if (nodes[i]->state()->peer_id() != ids[i]) {
      ADD_FAILURE() << "node " << i << " did not take its configuration";
      std::abort();
    }
  }
  // The sync pass logs each repaired shard at DEBUG.
  set_log_outputs({sink}, *parse_log_filter("info,morvane_daemon::sync=debug"));

  auto owner = nodes[0]->state();
  core::Key key{};
  key.fill(7);
  owner->session_key().set(key);

  Outcome out;
  std::mt19937_64 gen(seed);
  out.pushed.resize(200000);
  for (auto& c : out.pushed) c = static_cast<char>(gen() % 7 == 0 ? gen() : 'a' + gen() % 3);
  const fs::path source = roots[0]->dir() / "source.bin";
  const fs::path dest = roots[0]->dir() / "pulled.bin";
  morvane::testing::write_text(source, out.pushed);

  // Runs one step of the scenario to its end on the simulation.
  auto step = [&](awaitable<void> body) {
    bool done = false;
    asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
      if (e) ADD_FAILURE() << "step failed";
      done = true;
    });
    settle([&] { return done; });
  };
  // Let bootstrap and the first announcements pass.
  time.advance(30s);
  settle([] { return true; });
  step([&]() -> awaitable<void> {
    co_await pipeline::push_file(owner->pipeline.get(), source.string(), "/docs/file.bin");
  }());
  // The peers pass a check. Then node 3 dies and its owner drops it from the
  // list; node 1 is cut off from the owner. A sync pass rebuilds node 3's
  // shards, and node 1's where the chunk could not be read without them.
  step(maintenance::run_peer_check(maintenance_deps(owner)));
  net.blackhole(ips[3]);
  net.reset_connections(ips[3]);
  owner->peers().remove(ips[3] + ":7474");
  net.partition(ips[0], ips[1]);
  step(maintenance::run_sync_pass(maintenance_deps(owner)));
  net.heal_all();
  // Without its cached chunks the owner reads the file back from the
  // surviving holders.
  for (auto it = fs::recursive_directory_iterator(roots[0]->layout().chunks_dir());
       it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().extension() == ".enc") fs::remove(it->path());
  }
  step([&]() -> awaitable<void> {
    co_await pipeline::pull_file(owner->pipeline.get(), "/docs/file.bin", dest.string());
  }());
  out.pulled = morvane::testing::read_text(dest);

  for (auto& node : nodes) {
    if (node->state()) node->state()->shutdown().fire();
  }
  settle([&] { return std::all_of(ended.begin(), ended.end(), [](int s) { return s >= 0; }); });
  EXPECT_EQ(ended, std::vector<int>(ips.size(), 0));
  set_log_outputs({}, default_log_filter());

  // Chunk and shard ids come from fresh nonces: the trace keeps their place,
  // not their value. The temporary roots differ from run to run as well.
  const std::regex hex("[0-9a-f]{16,}|chunks/[0-9a-f]{2}/");
  for (const auto& line : sink->lines) {
    std::string masked = std::regex_replace(line, hex, "<id>");
    for (const auto& root : roots) {
      for (size_t at; (at = masked.find(root->dir().string())) != std::string::npos;) {
        masked.replace(at, root->dir().string().size(), "<root>");
      }
    }
    out.trace.push_back(std::move(masked));
  }
  for (const auto& f : time.fired()) {
    out.trace.push_back(fmt::format("timer {} at {} ns", f.timer, f.at.count()));
  }
  for (auto& node : nodes) node->release_pid_file();
  nodes.clear();
  return out;
}

TEST(SimulatedNodes, AScenarioReplaysFromItsSeed) {
  const Outcome first = play(11);
  EXPECT_EQ(first.pulled, first.pushed);
  // The scenario did reach the network: the sync pass met the dead node and
  // the partition, and the pull read the shards back.
  const auto has = [&](const std::string& needle) {
    return std::any_of(first.trace.begin(), first.trace.end(),
                       [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  };
  EXPECT_TRUE(has("(was: 192.0.2.13:7474)")) << "no shard of the dead node was repaired";
  // With node 3 gone, too few of some chunk's holders answer to read it back:
  // the shards behind the partition are placed again from the cache.
  EXPECT_TRUE(has("(was: 192.0.2.11:7474)")) << "an unreadable chunk was left as it was";
  // (The pull's own line is at DEBUG, below this trace: the bytes pulled
  // back above say it read them.)
  const Outcome second = play(11);
  EXPECT_EQ(second.pulled, first.pulled);
  // The first difference, with what led to it.
  size_t i = 0;
  while (i < first.trace.size() && i < second.trace.size() && first.trace[i] == second.trace[i]) ++i;
  if (i < first.trace.size() || i < second.trace.size()) {
    std::string context;
    for (size_t j = i > 5 ? i - 5 : 0; j < i + 3; ++j) {
      context += fmt::format("{:4} | {} | {}\n", j, j < first.trace.size() ? first.trace[j] : "-",
                             j < second.trace.size() ? second.trace[j] : "-");
    }
    ADD_FAILURE() << "the runs part at trace line " << i << ":\n" << context;
  }
}

}  // namespace
}  // namespace morvane::daemon
