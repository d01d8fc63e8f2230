// What one file costs in a store of N files (default 100,000): a manifest
// with a record per file (one chunk of 4 + 2 shards: two kept here, four at
// peers) and the store's files (two shards and a cached chunk a file). Each
// step is timed the way the node did it before the store kept running
// figures and released copies ("walk": a recount of the store for the usage
// figure, a sweep of every shard row for a removal) and the way it does now,
// in the same run, on the same store.
//
//   store_scale [files] [dir]
//
// Run by hand, from a Release build with -DMORVANE_BENCH=ON; the store is
// made under `dir` (default: a temporary directory) and removed at the end.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/crypto/crypto.h"
#include "core/db/manifest.h"
#include "core/env/env.h"
#include "core/store/shard_store.h"
#include "core/store/store_usage.h"

namespace {

using namespace morvane::core;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kShardBytes = 1400;
constexpr size_t kChunkBytes = 5600;

std::string chunk_id(const std::string& path, int version) {
  return blake3_hex(std::string_view(path + "#" + std::to_string(version)));
}

FileRecord file_record(const std::string& path, int version) {
  FileRecord r;
  r.virtual_path = path;
  r.real_size = kChunkBytes;
  r.blake3_hash = chunk_id(path, -1);
  r.upload_date = 1700000000;
  const std::string id = chunk_id(path, version);
  r.chunks.push_back({id, 0, kChunkBytes, false, std::string(24, '0'), kChunkBytes + 16, 4, 2});
  for (uint8_t s = 0; s < 6; ++s) {
    const bool here = s < 2;
    r.shards.push_back({format_fragment_id(id, s), id, s, here ? "local" : fmt::format("192.0.2.{}:7474", s),
                        here ? std::nullopt : std::optional<std::string>(std::string(64, 'p'))});
  }
  return r;
}

void write_copies(ShardStore& store, const FileRecord& r, env::Durability d) {
  const Bytes shard(kShardBytes, 7), chunk(kChunkBytes + 16, 9);
  for (const auto& s : r.shards) {
    if (s.peer_id == kHolderLocal) store.store_shard(s.fragment_id, shard, d);
  }
  store.store_local_chunk(r.chunks[0].chunk_id, chunk, d);
}

// Milliseconds of the median of `runs` runs of f.
double median_ms(int runs, const std::function<void()>& f) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// The copies here that the removal of `r` leaves unused, as the node found
// them before it kept release notes: every shard and the cached chunk.
void remove_copies(ShardStore& store, const FileRecord& r) {
  for (const auto& s : r.shards) {
    if (s.peer_id == kHolderLocal) store.delete_shard(s.fragment_id);
  }
  store.delete_local_chunk(r.chunks[0].chunk_id);
}

// The copies here the manifest notes as released, as the node removes them now.
void remove_released(Manifest& m, ShardStore& store) {
  const auto copies = m.list_released_here(4096, INT64_MAX);
  std::vector<int64_t> ids;
  for (const auto& c : copies) {
    if (c.chunk) {
      store.delete_local_chunk(c.name);
    } else {
      store.delete_shard(c.name);
    }
    ids.push_back(c.id);
  }
  m.forget_released(ids);
  for (const auto& c : m.take_released_remote(0, 0, 4096, INT64_MAX)) ids.push_back(c.id);
  m.forget_released(ids);
}

// The usage figure as the node measured it per file before: a walk of the store.
uint64_t walked_usage(ShardStore& store) { return store.dir_size(store.layout().chunks_dir()); }

// The status and quota figures as measured before: every own shard id from
// the manifest and a walk of the store sorting shards into own and hosted.
std::pair<uint64_t, uint64_t> walked_figures(Manifest& m, ShardStore& store) {
  const auto ids = m.list_local_fragment_ids();
  const std::unordered_set<std::string> own(ids.begin(), ids.end());
  uint64_t own_bytes = 0, hosted = 0;
  for (const auto& [name, size] : store.list_stored_files(store.layout().chunks_dir())) {
    if (name.find('_') == std::string::npos || name.find('.') != std::string::npos) continue;
    (own.contains(name) ? own_bytes : hosted) += size;
  }
  return {own_bytes, hosted};
}

}  // namespace

int main(int argc, char** argv) {
  const size_t files = argc > 1 ? std::stoul(argv[1]) : 100000;
  const fs::path root = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / fmt::format("store_scale_{}", ::getpid());
  fs::create_directories(root);
  env::Env& env = env::default_env();
  const env::NodeLayout layout = env::NodeLayout::under(root);
  auto usage = std::make_shared<StoreUsage>(uint64_t{1} << 40);
  ShardStore store(env, layout, nullptr, usage);
  Manifest m = open_manifest(env, root / "manifest.db", std::string(64, 'k'));

  // Growing the store: loading is not what is measured, so the manifest
  // skips its syncs and the files theirs while it grows.
  const auto t0 = Clock::now();
  m.execute_batch("PRAGMA synchronous=OFF;");
  for (size_t i = 0; i < files; ++i) {
    const std::string path = fmt::format("d{:03}/f{:06}", i / 1000, i);
    const FileRecord r = file_record(path, 0);
    write_copies(store, r, env::Durability::Deferred);
    m.insert_file(r);
  }
  m.execute_batch("PRAGMA synchronous=FULL;");
  store.sweep([](std::string_view id) { return true; }, 0);
  const double grow_s = std::chrono::duration<double>(Clock::now() - t0).count();
  fmt::print("store of {} files grown in {:.1f} s ({:.0f} files/s); {} on disk\n", files, grow_s, files / grow_s,
             usage->figures().disk_bytes);

  const int runs = 5;
  size_t next = 0;
  auto some_file = [&] { return fmt::format("d{:03}/f{:06}", (next % files) / 1000, next % files); };
  struct Row {
    std::string step;
    double before_ms, after_ms;
  };
  std::vector<Row> rows;

  rows.push_back({"usage figure", median_ms(runs, [&] { walked_usage(store); }),
                  median_ms(runs, [&] { (void)usage->figures().hosted_bytes; })});
  rows.push_back({"status figures", median_ms(runs, [&] { walked_figures(m, store); }),
                  median_ms(runs, [&] { (void)usage->figures(); })});

  // Removing one file: the record, its copies here, the usage figure.
  const double rm_before = median_ms(runs, [&] {
    const std::string path = some_file();
    ++next;
    const FileRecord r = m.get_file(path);
    m.delete_file(path);
    m.execute_batch("DELETE FROM shards WHERE chunk_id NOT IN (SELECT chunk_id FROM chunks);");
    remove_copies(store, r);
    walked_usage(store);
    remove_released(m, store);  // the notes this build also took: not left to the next step
  });
  const double rm_after = median_ms(runs, [&] {
    const std::string path = some_file();
    ++next;
    m.delete_file(path);
    remove_released(m, store);
    (void)usage->figures();
  });
  rows.push_back({"rm one file", rm_before, rm_after});

  // Pushing one new file: its copies, its record, the usage figure.
  int version = 1;
  const double push_before = median_ms(runs, [&] {
    const FileRecord r = file_record(fmt::format("new/b{}", version++), 0);
    write_copies(store, r, env::Durability::Synced);
    m.insert_file(r);
    walked_usage(store);
  });
  const double push_after = median_ms(runs, [&] {
    const FileRecord r = file_record(fmt::format("new/a{}", version++), 0);
    write_copies(store, r, env::Durability::Synced);
    m.insert_file(r);
    (void)usage->figures();
  });
  rows.push_back({"push one file", push_before, push_after});

  // Replacing one file: before, the old version's copies stayed behind.
  const double replace_before = median_ms(runs, [&] {
    const FileRecord r = file_record(some_file(), version++);
    ++next;
    write_copies(store, r, env::Durability::Synced);
    m.insert_file(r);
    walked_usage(store);
    remove_released(m, store);  // not timed apart: this build notes them
  });
  const double replace_after = median_ms(runs, [&] {
    const FileRecord r = file_record(some_file(), version++);
    ++next;
    write_copies(store, r, env::Durability::Synced);
    m.insert_file(r);
    remove_released(m, store);
    (void)usage->figures();
  });
  rows.push_back({"replace one file", replace_before, replace_after});

  const std::string folder = fmt::format("d{:03}", files / 2000);
  size_t listed = 0;
  const double ls = median_ms(runs, [&] { listed = m.list_dir(folder).size(); });
  rows.push_back({fmt::format("ls of {}", listed), ls, ls});

  fmt::print("\n{:<18} {:>12} {:>12}\n", "step", "walk (ms)", "now (ms)");
  for (const auto& r : rows) fmt::print("{:<18} {:>12.2f} {:>12.3f}\n", r.step, r.before_ms, r.after_ms);
  const StoreFigures f = usage->figures();
  fmt::print("\nfigures: own {} in {} shards, cache {} in {} chunks, {} on disk; a recount finds them {}\n",
             f.own_shard_bytes, f.own_shards, f.cache_bytes, f.cached_chunks, f.disk_bytes,
             store.sweep([](std::string_view) { return true; }, 0).figures == f ? "equal" : "DIFFERENT");
  m.close();
  fs::remove_all(root);
  return 0;
}
