// Shard exchange between two nodes over loopback TCP: a StoreShard and a
// GetShard of a 1 MiB shard per exchange (each on its own connection, as the
// pipelines send them), one at a time and 16 at a time, against the peer
// codec's own cost for the same messages (encoding and decoding StoreShard
// and ShardData) measured in the same run.
//
// Both nodes live in this process: the serving node's listener, connection
// handler and request handler, and the requesting node's send_store_shard
// and fetch_shard, on one runtime with as many worker threads as the daemon
// runs (MORVANE_BENCH_WORKERS=N sets another count, 1 shows
// what overlapping the waits alone gains). The serving
// node's shard store sits on /dev/shm when there is one, so the figures are
// those of the network path and not of the disk's flushes.
//
// The summary prints shard MB/s (each exchange moves the shard twice), the
// ratio of an exchange's time to the codec's, and how 16 concurrent
// exchanges scale against one.
#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "core/allocator.h"
#include "core/db/manifest.h"
#include "core/db/quota_db.h"
#include "core/protocol/codec.h"
#include "daemon/logging/logging.h"
#include "daemon/node/app_state.h"
#include "daemon/node/wiring.h"
#include "daemon/p2p/listener.h"
#include "daemon/p2p/peer_services.h"
#include "daemon/p2p/requests.h"
#include "daemon/p2p/tcp_transport.h"

namespace morvane::daemon {
namespace {

namespace fs = std::filesystem;
using core::Bytes;
using core::P2pMessage;

constexpr size_t kShard = size_t{1} << 20;
constexpr const char* kOwnerId = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr const char* kServerId = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

Bytes shard_bytes() {
  std::mt19937_64 rng(7);
  Bytes b(kShard);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// A loopback port that was free a moment ago.
uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("no free loopback port");
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string fragment_id(size_t i) { return std::string(64, 'a') + "_" + std::to_string(i); }

// A directory removed at exit; on tmpfs when the machine has one.
class ScratchDir {
 public:
  ScratchDir() {
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string tmpl = (base / "morvane-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Worker threads of the runtime: MORVANE_BENCH_WORKERS, else the daemon's
// own count (0).
size_t bench_workers() {
  const char* v = std::getenv("MORVANE_BENCH_WORKERS");
  return v ? std::strtoul(v, nullptr, 10) : 0;
}

// The serving node (listening on loopback, listing the requester) and the
// requesting node's network, on one runtime.
class TwoNodes {
 public:
  TwoNodes() : rt_(bench_workers(), 2) {
    auto ex = rt_.io().get_executor();
    const auto layout = core::env::NodeLayout::under(dir_.path());
    fs::create_directories(layout.data_dir());
    server_ = std::make_shared<AppState>(ex, NodeIdentity(kServerId, NodeId{}), layout, Config{}, 7474,
                                         core::env::default_env(), rt_.node_runtime());
    server_->databases().install_manifest(std::make_shared<core::Manifest>(
        core::open_manifest(core::env::default_env(), layout.manifest_db_path(), std::string(64, '1'))));
    server_->databases().install_quota(
        std::make_shared<core::QuotaDb>(core::open_quota_db(core::env::default_env(), layout.quota_db_path())));
    p2p::install_peer_services(*server_, std::make_shared<p2p::TcpTransport>(ex, real_clock(), rt_.blocking()));
    server_->peers().restore({"127.0.0.1:7474"}, {});  // the requester's address
    addr_ = "127.0.0.1:" + std::to_string(free_port());
    rt_.block_on(start_p2p_listener(addr_, server_));
    client_ = std::make_unique<p2p::Network>(std::make_shared<p2p::TcpTransport>(ex, real_clock(), rt_.blocking()));
  }

  // `n` exchanges at once, each storing and fetching its own fragment.
  void exchange(size_t n) {
    rt_.block_on(exchange_all(n));
  }

 private:
  static awaitable<void> one(const p2p::Network* net, std::string addr, std::string id,
                             const Bytes* shard) {
    auto stored = co_await p2p::send_store_shard(*net, *shard, addr, id, kOwnerId, "", {});
    if (!stored.ok()) throw std::runtime_error("StoreShard: " + stored.failure);
    auto fetched = co_await p2p::fetch_shard(*net, addr, id, kOwnerId, "", {});
    if (!fetched.ok() || fetched.value->size() != shard->size())
      throw std::runtime_error("GetShard: " + fetched.failure);
  }

  awaitable<void> exchange_all(size_t n) {
    auto ex = co_await asio::this_coro::executor;
    std::vector<decltype(asio::co_spawn(ex, one(nullptr, {}, {}, nullptr), asio::deferred))> ops;
    for (size_t i = 0; i < n; ++i)
      ops.push_back(asio::co_spawn(ex, one(client_.get(), addr_, fragment_id(i), &shard_), asio::deferred));
    auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(ops))
                               .async_wait(asio::experimental::wait_for_all(), asio::deferred);
    for (auto& e : errors)
      if (e) std::rethrow_exception(e);
  }

  Runtime rt_;
  ScratchDir dir_;
  std::shared_ptr<AppState> server_;
  std::unique_ptr<p2p::Network> client_;
  std::string addr_;
  const Bytes shard_ = shard_bytes();
};

TwoNodes& nodes() {
  static TwoNodes n;
  return n;
}

void shard_bytes_processed(benchmark::State& state, size_t exchanges) {
  // Each exchange carries the shard twice: there and back.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * exchanges * 2 * kShard));
}

// The codec's share of one exchange: StoreShard and ShardData of the shard,
// each encoded once and decoded once.
void BM_CodecEncodeDecode(benchmark::State& state) {
  const Bytes shard = shard_bytes();
  const P2pMessage store = core::p2p::StoreShard{fragment_id(0), kOwnerId, shard};
  const P2pMessage data = core::p2p::ShardData{fragment_id(0), shard};
  Bytes buf;
  for (auto _ : state) {
    for (const P2pMessage* m : {&store, &data}) {
      buf.clear();
      core::serialize_p2p_message(*m, buf);
      benchmark::DoNotOptimize(core::deserialize_p2p_message(buf));
    }
  }
  shard_bytes_processed(state, 1);
}

void BM_Exchange(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  auto& two = nodes();
  try {
    for (auto _ : state) two.exchange(n);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
  shard_bytes_processed(state, n);
}

// Console output as usual, plus each benchmark's real time per iteration
// (the median over the repetitions when there are several).
class Recorder : public benchmark::ConsoleReporter {
 public:
  Recorder() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      const double secs = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        median_[r.run_name.str()] = secs;
      } else if (r.run_type == Run::RT_Iteration) {
        single_[r.run_name.str()] = secs;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double secs(const std::string& name) const {
    if (auto it = median_.find(name); it != median_.end()) return it->second;
    if (auto it = single_.find(name); it != single_.end()) return it->second;
    return -1;
  }

 private:
  std::map<std::string, double> median_, single_;
};

void print_summary(const Recorder& rec) {
  const double codec = rec.secs("morvane::daemon::BM_CodecEncodeDecode/real_time");
  const double one = rec.secs("morvane::daemon::BM_Exchange/1/real_time");
  const double sixteen = rec.secs("morvane::daemon::BM_Exchange/16/real_time");
  auto mbps = [](double secs, size_t exchanges) { return exchanges * 2.0 * kShard / secs / 1e6; };
  std::printf("\nshard exchange over loopback TCP (StoreShard + GetShard of 1 MiB):\n");
  if (codec > 0) std::printf("  codec encode+decode    %8.1f MB/s\n", mbps(codec, 1));
  if (one > 0) std::printf("  1 at a time            %8.1f MB/s\n", mbps(one, 1));
  if (sixteen > 0) std::printf("  16 at a time           %8.1f MB/s\n", mbps(sixteen, 16));
  if (codec > 0 && one > 0) std::printf("  exchange / codec time  %8.2f (one at a time)\n", one / codec);
  if (one > 0 && sixteen > 0)
    std::printf("  16 at a time / 1       %8.2f x throughput\n", (16 * one) / sixteen);
}

}  // namespace
}  // namespace morvane::daemon

BENCHMARK(morvane::daemon::BM_CodecEncodeDecode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(morvane::daemon::BM_Exchange)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // As the daemon runs: large buffers stay in the heap.
  morvane::core::tune_allocator_for_large_buffers();
  // The serving node's log lines (one per shard) would drown the figures.
  morvane::daemon::set_log_outputs({}, morvane::daemon::default_log_filter());
  morvane::daemon::Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  morvane::daemon::print_summary(rec);
  benchmark::Shutdown();
  return 0;
}
