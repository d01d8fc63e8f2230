// The health report: which stored files could be rebuilt from the shards the
// manifest believes to exist.
#include <algorithm>
#include <cstdint>
#include <map>

#include "core/db/manifest.h"
#include "core/db/manifest_internal.h"

namespace morvane::core {

using manifest_detail::guarded;
using sqlite::Statement;

CheckReport Manifest::build_check_report() {
  struct Tally {
    uint64_t size = 0;
    uint64_t healthy = 0;
    uint64_t total = 0;
  };
  std::map<std::string, Tally> by_path;  // std::string orders bytes as unsigned, like the engine

  guarded([&] {
    Statement chunks = conn_.prepare(
        "SELECT f.virtual_path, f.real_size, c.data_shards, "
        "COUNT(CASE WHEN s.peer_id != 'lost' THEN 1 END) AS avail "
        "FROM files f JOIN chunks c ON c.file_id = f.id "
        "LEFT JOIN shards s ON s.chunk_id = c.chunk_id "
        "WHERE f.is_dir = 0 GROUP BY f.id, c.id ORDER BY f.virtual_path, c.chunk_offset");
    while (chunks.step()) {
      std::string path = chunks.column_text(0);
      const uint64_t size = chunks.column_u64_bits(1);
      const uint64_t data_shards = chunks.column_u8(2);
      const uint64_t avail = chunks.column_count(3);
      auto [it, fresh] = by_path.try_emplace(std::move(path));
      if (fresh) it->second.size = size;
      ++it->second.total;
      if (avail >= data_shards) ++it->second.healthy;
    }
    Statement bare = conn_.prepare(
        "SELECT f.virtual_path, f.real_size FROM files f WHERE f.is_dir = 0 "
        "AND f.id NOT IN (SELECT DISTINCT file_id FROM chunks)");
    while (bare.step()) {
      auto [it, fresh] = by_path.try_emplace(bare.column_text(0));
      if (fresh) it->second.size = bare.column_u64_bits(1);
    }
  });

  CheckReport report;
  for (auto& [path, t] : by_path) {
    FileCheckResult r;
    r.virtual_path = path;
    r.size_bytes = t.size;
    r.healthy_chunks = t.healthy;
    r.total_chunks = t.total;
    // An empty file has no chunks and nothing to rebuild: it is whole as it stands.
    r.recoverable = t.healthy == t.total && (t.total != 0 || t.size == 0);
    report.files.push_back(std::move(r));
  }
  // The map already gives path order; a stable partition keeps it per group.
  std::stable_partition(report.files.begin(), report.files.end(),
                        [](const FileCheckResult& f) { return f.recoverable; });
  // Sizes are stored data: saturate rather than wrap on absurd values.
  const auto add = [](uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; };
  for (const auto& f : report.files) {
    ++report.total_files;
    report.total_bytes = add(report.total_bytes, f.size_bytes);
    if (f.recoverable) {
      ++report.recoverable_files;
      report.recoverable_bytes = add(report.recoverable_bytes, f.size_bytes);
    }
  }
  report.sync_pct = report.total_bytes == 0 ? 100.0
                                            : static_cast<double>(report.recoverable_bytes) /
                                                  static_cast<double>(report.total_bytes) * 100.0;
  return report;
}

}  // namespace morvane::core
