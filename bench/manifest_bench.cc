// Manifest costs at realistic sizes: recording and reading back a file of
// 1000 chunks with 6 shards each (a 4 GiB file at the default chunk size and
// a 4+2 code), and listing a directory of 10,000 files.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include "core/crypto/crypto.h"
#include "core/db/manifest.h"
#include "core/db/release_rule.h"
#include "core/db/shard_location.h"
#include "core/protocol/messages.h"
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

// After a restore at 10^5 files (one chunk each, 4+2: 600,000 shard rows on
// three peers and the lost machine's disk): what taking one peer's list of
// 200,000 ids costs, page by page as it arrives, and applying it.
// `files` files of one chunk each (4+2), two shards on this machine and
// the others on three peers; returns the shard ids 192.0.2.1 would list
// after the loss (its own two and the lost machine's two, moved there).
std::vector<std::string> fill_one_chunk_files(sqlite::Connection& c, int files) {
  const std::vector<std::string> holders{"local", "local", "192.0.2.1:7474", "192.0.2.1:7474", "192.0.2.2:7474",
                                         "192.0.2.3:7474"};
  c.exec("BEGIN IMMEDIATE;");
  std::vector<std::string> listed;
  for (int i = 0; i < files; ++i) {
    const std::string path = "set/f" + std::to_string(i);
    c.execute("INSERT INTO files (virtual_path, real_size, blake3_hash, upload_date) VALUES (?1, 10, 'h', 0)",
              {path});
    const int64_t file_id = c.last_insert_rowid();
    const std::string id = blake3_hex(std::string_view(path));
    c.execute("INSERT INTO chunks (chunk_id, file_id, chunk_offset, original_size, is_compressed, nonce_hex, "
              "ciphertext_size, data_shards, parity_shards) VALUES (?1, ?2, 0, 10, 0, 'n', 26, 4, 2)",
              {id, file_id});
    for (int s = 0; s < 6; ++s) {
      const std::string frag = format_fragment_id(id, static_cast<uint8_t>(s));
      c.execute("INSERT INTO shards (fragment_id, chunk_id, shard_index, peer_id) VALUES (?1, ?2, ?3, ?4)",
                {frag, id, int64_t{s}, holders[s]});
      // The peer holds its own two and the lost machine's two (moved there).
      if (s < 4) listed.push_back(frag);
    }
  }
  c.exec("COMMIT;");
  std::sort(listed.begin(), listed.end());
  return listed;
}

void BM_LocateOnePeerAt100kFiles(benchmark::State& state) {
  testing::TempDir dir;
  Manifest m = open_bench_manifest(dir, state);
  auto& c = m.connection();
  const std::vector<std::string> listed = fill_one_chunk_files(c, 100000);
  for (auto _ : state) {
    state.PauseTiming();
    set_location_phase(c, LocationPhase::Unlocated);
    c.exec("UPDATE shards SET peer_id = 'lost' WHERE peer_id IN ('local', '192.0.2.1:7474') AND shard_index < 2");
    begin_locating(c);
    state.ResumeTiming();
    begin_heard(c, "192.0.2.1:7474");
    uint64_t kept = 0;
    for (size_t from = 0; from < listed.size(); from += kHeldShardsPage) {
      const std::vector<std::string> page(listed.begin() + from,
                                          listed.begin() + std::min(listed.size(), from + kHeldShardsPage));
      kept += add_heard(c, page);
    }
    const auto out = apply_heard(c, "192.0.2.1:7474", "", kept);
    state.counters["found"] = static_cast<double>(out.found);
  }
  state.counters["listed"] = static_cast<double>(listed.size());
}
BENCHMARK(BM_LocateOnePeerAt100kFiles)->ArgName("encrypted")->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

// The check a prune and each reclaim make on a node back from a copy
// (release_rule::restored_names_unrebuildable) at `files` files (20,000 by
// hand), every one rebuildable. "lost" 1: right after the loss, the lost
// machine's two shards of each chunk given up as lost; 0: once they are
// placed again.
// "scan_ms" is the look over every file the check made before, in the same
// run; once every peer is heard the location ends and the check reads one row.
void BM_RestoredCheck(benchmark::State& state) {
  testing::TempDir dir;
  Manifest m = open_manifest(dir.path() / "manifest.db", std::optional<std::string_view>(kKey));
  auto& c = m.connection();
  fill_one_chunk_files(c, static_cast<int>(state.range(1)));
  if (state.range(0) != 0) c.exec("UPDATE shards SET peer_id = 'lost' WHERE peer_id = 'local'");
  set_location_phase(c, LocationPhase::Locating);
  for (auto _ : state) benchmark::DoNotOptimize(release_rule::restored_names_unrebuildable(c));
  const auto began = std::chrono::steady_clock::now();
  auto scan = c.prepare(
      "SELECT 1 FROM files f JOIN chunks c ON c.file_id = f.id WHERE f.is_dir = 0 AND f.inbox_path IS NULL "
      "AND (SELECT count(*) FROM shards s WHERE s.chunk_id = c.chunk_id AND s.peer_id <> 'lost') < c.data_shards "
      "LIMIT 1");
  benchmark::DoNotOptimize(scan.step());
  state.counters["scan_ms"] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
}
BENCHMARK(BM_RestoredCheck)
    ->ArgNames({"lost", "files"})
    ->ArgsProduct({{1, 0}, {2000, 20000}})
    ->Unit(benchmark::kMillisecond);


// What an open for reading asks of the manifest for a small file (one chunk,
// 10+4 shards) among `files` like it, each iteration one of each, in
// microseconds: "entry_us", the entry an attribute request reads;
// "record_us", the whole record; "version_us", the version a hold keeps
// (file row and chunks, not where the shards are).
void BM_OpenLookupOfSmallFile(benchmark::State& state) {
  testing::TempDir dir;
  Manifest m = open_manifest(dir.path() / "manifest.db", std::optional<std::string_view>(kKey));
  const int files = static_cast<int>(state.range(0));
  {
    auto& c = m.connection();
    m.execute_batch("BEGIN;");
    sqlite::Statement file = c.prepare(
        "INSERT INTO files (id, virtual_path, real_size, blake3_hash, upload_date, is_dir) "
        "VALUES (?1, ?2, 2000, ?3, 1700000000, 0)");
    sqlite::Statement chunk = c.prepare(
        "INSERT INTO chunks (chunk_id, file_id, chunk_offset, original_size, is_compressed, nonce_hex, "
        "ciphertext_size, data_shards, parity_shards) VALUES (?1, ?2, 0, 2000, 1, ?3, 2016, 10, 4)");
    sqlite::Statement shard = c.prepare(
        "INSERT INTO shards (fragment_id, chunk_id, shard_index, peer_id, crypto_peer_id) "
        "VALUES (?1, ?2, ?3, ?4, ?5)");
    for (int i = 0; i < files; ++i) {
      const FileRecord r = big_file("small/" + std::to_string(i), 1, 14);
      file.reset();
      file.bind(1, int64_t{i + 1}).bind(2, r.virtual_path).bind(3, r.blake3_hash).run();
      chunk.reset();
      chunk.bind(1, r.chunks[0].chunk_id).bind(2, int64_t{i + 1}).bind(3, r.chunks[0].nonce_hex).run();
      for (const auto& s : r.shards) {
        shard.reset();
        shard.bind(1, s.fragment_id).bind(2, s.chunk_id).bind(3, int64_t{s.shard_index}).bind(4, s.peer_id);
        shard.bind(5, s.crypto_peer_id).run();
      }
    }
    m.execute_batch("COMMIT;");
  }
  using Clock = std::chrono::steady_clock;
  Clock::duration spent[3] = {};
  int i = 0;
  for (auto _ : state) {
    const std::string path = "small/" + std::to_string((i += 7919) % files);
    auto t = Clock::now();
    FileEntry e = m.stat_file(path);
    std::string h = m.content_hash(path);
    benchmark::DoNotOptimize(e);
    benchmark::DoNotOptimize(h);
    spent[0] += Clock::now() - t;
    t = Clock::now();
    FileRecord whole = m.get_file(path);
    benchmark::DoNotOptimize(whole);
    spent[1] += Clock::now() - t;
    t = Clock::now();
    FileRecord version = m.get_file_chunks(path);
    benchmark::DoNotOptimize(version);
    spent[2] += Clock::now() - t;
  }
  const char* names[3] = {"entry_us", "record_us", "version_us"};
  for (int k = 0; k < 3; ++k) {
    state.counters[names[k]] =
        std::chrono::duration<double, std::micro>(spent[k]).count() / static_cast<double>(state.iterations());
  }
}
BENCHMARK(BM_OpenLookupOfSmallFile)->ArgName("files")->Arg(1500)->Arg(20000)->Unit(benchmark::kMicrosecond);

// What a small file written through the mount or queued through the API
// asks of the manifest, in microseconds: "queue_us", the queued row the
// queue request writes and commits; "store_us", its record (one chunk, 10+4
// shards) put in place of that row when the pass stores it, in a batch's
// transaction of one. Encrypted, as the daemon runs it.
void BM_QueueThenStoreSmallFile(benchmark::State& state) {
  testing::TempDir dir;
  Manifest m = open_manifest(dir.path() / "manifest.db", std::optional<std::string_view>(kKey));
  using Clock = std::chrono::steady_clock;
  Clock::duration spent[2] = {};
  int n = 0;
  for (auto _ : state) {
    const std::string inbox = "/inbox/" + std::to_string(n);
    FileRecord r = big_file("tree/" + std::to_string(n++), 1, 14);
    r.real_size = 4096;
    auto t = Clock::now();
    m.queue_inbox_file(r.virtual_path, 4096, inbox);
    spent[0] += Clock::now() - t;
    t = Clock::now();
    const QueuedRecord done = m.record_queued_upload(r, inbox);
    spent[1] += Clock::now() - t;
    if (done != QueuedRecord::Recorded) state.SkipWithError("the queued row was not replaced");
  }
  const char* names[2] = {"queue_us", "store_us"};
  for (int k = 0; k < 2; ++k) {
    state.counters[names[k]] =
        std::chrono::duration<double, std::micro>(spent[k]).count() / static_cast<double>(state.iterations());
  }
}
BENCHMARK(BM_QueueThenStoreSmallFile)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
