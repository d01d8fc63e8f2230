// Push and pull throughput of one node's file pipelines, without peers (all
// shards stay local): a generated file, half text-like and half random, is
// pushed, pulled back from the chunk cache, and pulled again with the cache
// dropped (rebuilt from the shards). Prints MB/s, CPU seconds and the
// process's peak memory after each step.
//
//   node_transfer [size_mib=256] [data_shards=4] [parity_shards=2]
//
// Files go to a temporary node root and /tmp/morvane_bench_*; both are
// removed at the end.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <string>

#include "core/db/manifest.h"
#include "core/db/quota_db.h"
#include "daemon/node/app_state.h"
#include "daemon/node/wiring.h"
#include "daemon/pipeline/pipeline.h"
#include "daemon/runtime/runtime.h"

using namespace morvane;
using namespace morvane::daemon;

namespace {

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

long peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

// Half text-like (words from a small vocabulary), half random, written in
// 1 MiB pieces.
void write_input(const std::string& path, size_t bytes) {
  static const char* words[] = {"the", "node", "keeps", "shards", "of", "every", "file",
                                "on", "its", "peers", "and", "rebuilds", "missing", "chunks"};
  std::mt19937_64 rng(42);
  std::ofstream out(path, std::ios::binary);
  std::string piece;
  size_t written = 0;
  while (written < bytes) {
    piece.clear();
    const bool text = written < bytes / 2;
    while (piece.size() < (1u << 20)) {
      if (text) {
        piece += words[rng() % 14];
        piece += (rng() % 12 == 0) ? ".\n" : " ";
      } else {
        uint64_t v = rng();
        piece.append(reinterpret_cast<const char*>(&v), 8);
      }
    }
    piece.resize(std::min<size_t>(piece.size(), bytes - written));
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    written += piece.size();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::stoul(argv[1]) : 256;
  const size_t k = argc > 2 ? std::stoul(argv[2]) : 4;
  const size_t m = argc > 3 ? std::stoul(argv[3]) : 2;
  const size_t bytes = mib << 20;
  char tmpl[] = "/tmp/morvane-bench-XXXXXX";
  const std::filesystem::path root = mkdtemp(tmpl);
  const auto layout = core::env::NodeLayout::under(root);
  std::filesystem::create_directories(layout.data_dir());
  const std::string input = "/tmp/morvane_bench_in_" + std::to_string(getpid());
  const std::string output = "/tmp/morvane_bench_out_" + std::to_string(getpid());
  write_input(input, bytes);

  Runtime rt;
  Config config;
  config.erasure.data_shards = k;
  config.erasure.parity_shards = m;
  auto state = std::make_shared<AppState>(rt.io().get_executor(),
                                          NodeIdentity(std::string(64, 'b'), NodeId{}), layout,
                                          config, 7474, core::env::default_env(), rt.node_runtime());
  state->databases().install_quota(
      std::make_shared<core::QuotaDb>(core::open_quota_db(core::env::default_env(), layout.quota_db_path())));
  state->databases().install_manifest(std::make_shared<core::Manifest>(
      core::open_manifest(core::env::default_env(), layout.manifest_db_path(), std::string_view(std::string(64, 'a')))));
  install_pipeline(*state);
  core::Key key{};
  key.fill(3);
  state->session_key().set(key);

  auto step = [&](const char* name, auto run) {
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    rt.block_on(run());
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%-12s %8.1f MB/s  %6.2f s  cpu %6.2f s  peak rss %ld MiB\n", name,
                bytes / 1e6 / secs, secs, cpu_seconds() - cpu0, peak_rss_mib());
  };
  std::printf("%zu MiB, %zu+%zu shards, %u cores\n", mib, k, m, std::thread::hardware_concurrency());
  step("push", [&]() -> awaitable<void> { co_await pipeline::push_file(state->pipeline.get(), input, "bench"); });
  step("pull cached", [&]() -> awaitable<void> { co_await pipeline::pull_file(state->pipeline.get(), "bench", output); });
  for (auto& e : std::filesystem::recursive_directory_iterator(layout.chunks_dir())) {
    if (e.path().extension() == ".enc") std::filesystem::remove(e.path());
  }
  step("pull cold", [&]() -> awaitable<void> { co_await pipeline::pull_file(state->pipeline.get(), "bench", output); });

  std::filesystem::remove(input);
  std::filesystem::remove(output);
  state.reset();
  std::filesystem::remove_all(root);
  return 0;
}
