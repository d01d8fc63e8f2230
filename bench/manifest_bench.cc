// Manifest costs at realistic sizes: recording and reading back a file of
// 1000 chunks with 6 shards each (a 4 GiB file at the default chunk size and
// a 4+2 code), and listing a directory of 10,000 files.
#include <benchmark/benchmark.h>

#include "core/crypto/crypto.h"
#include "core/db/manifest.h"
#include "testing/temp_root.h"

namespace {

using namespace morvane::core;
namespace testing = morvane::testing;

const std::string kKey(64, 'a');

// Argument 1: encrypted, as the daemon runs it; 0: plain, to show what the
// page encryption costs in the same run.
Manifest open_bench_manifest(const testing::TempDir& dir, const benchmark::State& state) {
  const bool encrypted = state.range(0) != 0;
  return open_manifest(dir.path() / "manifest.db",
                       encrypted ? std::optional<std::string_view>(kKey) : std::nullopt);
}

FileRecord big_file(const std::string& path, int chunks, int shards_per_chunk) {
  FileRecord r;
  r.virtual_path = path;
  r.real_size = uint64_t(chunks) * 4194304;
  r.blake3_hash = blake3_hex(std::string_view(path));
  r.upload_date = 1700000000;
  for (int c = 0; c < chunks; ++c) {
    const std::string id = blake3_hex(std::string_view(path + "#" + std::to_string(c)));
    r.chunks.push_back({id, uint64_t(c) * 4194304, 4194304, true, std::string(24, '0'), 4194320,
                        4, static_cast<uint8_t>(shards_per_chunk - 4)});
    for (int s = 0; s < shards_per_chunk; ++s) {
      r.shards.push_back({format_fragment_id(id, static_cast<uint8_t>(s)), id,
                          static_cast<uint8_t>(s), "192.0.2." + std::to_string(s) + ":7474",
                          std::string(64, 'p')});
    }
  }
  return r;
}

void BM_InsertFile1000Chunks(benchmark::State& state) {
  testing::TempDir dir;
  Manifest m = open_bench_manifest(dir, state);
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const FileRecord r = big_file("files/big-" + std::to_string(n++), 1000, 6);
    state.ResumeTiming();
    m.insert_file(r);
  }
  state.counters["shard_rows"] = 6000;
}
BENCHMARK(BM_InsertFile1000Chunks)->ArgName("encrypted")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_GetFile1000Chunks(benchmark::State& state) {
  testing::TempDir dir;
  Manifest m = open_bench_manifest(dir, state);
  m.insert_file(big_file("files/big", 1000, 6));
  for (auto _ : state) {
    FileRecord r = m.get_file("files/big");
    if (r.shards.size() != 6000) state.SkipWithError("wrong shard count");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GetFile1000Chunks)->ArgName("encrypted")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_ListDir10000Files(benchmark::State& state) {
  testing::TempDir dir;
  Manifest m = open_bench_manifest(dir, state);
  m.execute_batch("BEGIN;");
  for (int i = 0; i < 10000; ++i) {
    m.connection().execute(
        "INSERT INTO files (virtual_path, real_size, blake3_hash, upload_date, is_dir) "
        "VALUES (?1, 1, '', 0, 0)",
        {"dir/file-" + std::to_string(i)});
  }
  // Rows elsewhere in the tree, which a listing of `dir` must skip.
  for (int i = 0; i < 1000; ++i) {
    m.connection().execute(
        "INSERT INTO files (virtual_path, real_size, blake3_hash, upload_date, is_dir) "
        "VALUES (?1, 1, '', 0, 0)",
        {"other/file-" + std::to_string(i)});
  }
  m.execute_batch("COMMIT;");
  for (auto _ : state) {
    auto entries = m.list_dir("dir");
    if (entries.size() != 10000) state.SkipWithError("wrong entry count");
    benchmark::DoNotOptimize(entries);
  }
}
BENCHMARK(BM_ListDir10000Files)->ArgName("encrypted")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
