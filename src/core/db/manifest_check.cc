// The health report: which stored files could be rebuilt from the shards the
// manifest believes to exist.
#include <algorithm>
#include <cstdint>
#include <map>
#include <set>

#include "core/db/manifest.h"
#include "core/db/manifest_internal.h"

namespace morvane::core {

using manifest_detail::guarded;
using sqlite::Statement;

namespace manifest_detail {

// The shard rows of chunk `c` with their holders `s` (s.address), joined
// from the tables: the engine takes a view that is a join on the right of a
// LEFT JOIN whole, for every file. `on` narrows the rows joined.
#define MORVANE_LEFT_JOIN_SHARDS(on)                               \
  "LEFT JOIN shard_rows sr ON sr.chunk_id = c.chunk_id " on        \
  "LEFT JOIN shard_holders sh ON sh.shard = sr.id "                \
  "LEFT JOIN holders s ON s.id = sh.holder "
#define MORVANE_HOLDER_OF_ROW \
  "(SELECT h.address FROM shard_holders x JOIN holders h ON h.id = x.holder WHERE x.shard = sr.id)"

const CheckStatements& check_statements(bool one_file) {
  static const CheckStatements whole{
      "SELECT f.virtual_path, f.real_size, c.data_shards, "
      "COUNT(CASE WHEN s.address != 'lost' THEN 1 END) AS avail "
      "FROM files f JOIN chunks c ON c.file_id = f.id "
      MORVANE_LEFT_JOIN_SHARDS("")
      "WHERE f.is_dir = 0 "
      "GROUP BY f.id, c.id ORDER BY f.virtual_path, c.chunk_offset",

      "SELECT f.virtual_path, f.real_size FROM files f WHERE f.is_dir = 0 "
      "AND f.id NOT IN (SELECT DISTINCT file_id FROM chunks)",

      "SELECT c.file_id, c.id, c.data_shards, s.address, COUNT(s.address) "
      "FROM files f JOIN chunks c ON c.file_id = f.id "
      MORVANE_LEFT_JOIN_SHARDS("AND " MORVANE_HOLDER_OF_ROW " NOT IN ('local', 'lost') ")
      "WHERE f.is_dir = 0 "
      "GROUP BY c.id, s.address ORDER BY c.id",

      "SELECT f.virtual_path, f.id, f.inbox_path IS NOT NULL, MAX(f.id, COALESCE(f.renamed_seq, 0)) "
      "FROM files f WHERE f.is_dir = 0",
  };
  static const CheckStatements one{
      "SELECT f.virtual_path, f.real_size, c.data_shards, "
      "COUNT(CASE WHEN s.address != 'lost' THEN 1 END) AS avail "
      "FROM files f JOIN chunks c ON c.file_id = f.id "
      MORVANE_LEFT_JOIN_SHARDS("")
      "WHERE f.is_dir = 0 AND f.virtual_path = ?1 "
      "GROUP BY f.id, c.id ORDER BY c.chunk_offset",

      "SELECT f.virtual_path, f.real_size FROM files f WHERE f.is_dir = 0 "
      "AND f.virtual_path = ?1 AND NOT EXISTS (SELECT 1 FROM chunks c WHERE c.file_id = f.id)",

      "SELECT c.file_id, c.id, c.data_shards, s.address, COUNT(s.address) "
      "FROM files f JOIN chunks c ON c.file_id = f.id "
      MORVANE_LEFT_JOIN_SHARDS("AND " MORVANE_HOLDER_OF_ROW " NOT IN ('local', 'lost') ")
      "WHERE f.is_dir = 0 AND f.virtual_path = ?1 "
      "GROUP BY c.id, s.address ORDER BY c.id",

      "SELECT f.virtual_path, f.id, f.inbox_path IS NOT NULL, MAX(f.id, COALESCE(f.renamed_seq, 0)) "
      "FROM files f WHERE f.is_dir = 0 AND f.virtual_path = ?1",
  };
  return one_file ? one : whole;
}

#undef MORVANE_LEFT_JOIN_SHARDS
#undef MORVANE_HOLDER_OF_ROW

}  // namespace manifest_detail

namespace {

// The statement of `text`, with the path bound when one file is asked for.
Statement prepare_check(sqlite::Connection& conn, std::string_view text, std::optional<std::string_view> path) {
  Statement q = conn.prepare(text);
  if (path) q.bind(1, *path);
  return q;
}

}  // namespace

CheckReport Manifest::build_check_report(std::optional<std::string_view> path) {
  struct Tally {
    uint64_t size = 0;
    uint64_t healthy = 0;
    uint64_t total = 0;
  };
  std::map<std::string, Tally> by_path;  // std::string orders bytes as unsigned, like the engine

  guarded([&] {
    const auto& statements = manifest_detail::check_statements(path.has_value());
    Statement chunks = prepare_check(conn_, statements.chunks, path);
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
    Statement bare = prepare_check(conn_, statements.bare, path);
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

std::set<int64_t> Manifest::files_lost_with_machine(
    const std::function<bool(std::string_view holder)>& on_this_machine, std::optional<std::string_view> path) {
  // One row per chunk and holder elsewhere (a chunk with none: one row with a
  // null holder), so the counting stays in the database and a holder is
  // judged once per chunk, not once per shard.
  std::map<std::string, bool, std::less<>> here;  // holder -> on this machine
  std::set<int64_t> lost_files;
  guarded([&] {
    Statement q = prepare_check(conn_, manifest_detail::check_statements(path.has_value()).machine_loss, path);
    std::optional<int64_t> chunk;
    int64_t file = 0;
    uint64_t needed = 0;
    uint64_t elsewhere = 0;
    const auto close_chunk = [&] {
      if (chunk && elsewhere < needed) lost_files.insert(file);
    };
    while (q.step()) {
      const int64_t row_chunk = q.column_int64(1);
      if (chunk != row_chunk) {
        close_chunk();
        chunk = row_chunk;
        file = q.column_int64(0);
        needed = q.column_u8(2);
        elsewhere = 0;
      }
      if (q.column_is_null(3)) continue;
      std::string holder = q.column_text(3);
      auto it = here.find(holder);
      if (it == here.end()) {
        const bool on_machine = on_this_machine(holder);
        it = here.emplace(std::move(holder), on_machine).first;
      }
      if (!it->second) elsewhere += q.column_count(4);
    }
    close_chunk();
  });
  return lost_files;
}

uint64_t Manifest::count_files_lost_with_machine(
    const std::function<bool(std::string_view holder)>& on_this_machine, std::optional<std::string_view> path) {
  return files_lost_with_machine(on_this_machine, path).size();
}

std::vector<LostFile> Manifest::files_no_longer_rebuildable(size_t limit) {
  return guarded([&] {
    // Along the lost rows, as only a chunk with a shard given up as lost can
    // be short: its file, and who the manifest said held what was not found.
    Statement q = conn_.prepare(
        "SELECT f.virtual_path, coalesce(s.crypto_peer_id, ''), count(*) FROM files f "
        "JOIN chunks c ON c.file_id = f.id JOIN shards s ON s.chunk_id = c.chunk_id AND s.peer_id = 'lost' "
        "WHERE f.is_dir = 0 AND f.inbox_path IS NULL AND f.id IN (SELECT c2.file_id FROM chunks c2 "
        "WHERE c2.chunk_id IN (SELECT chunk_id FROM shards WHERE peer_id = 'lost') "
        "AND (SELECT count(*) FROM shards s2 WHERE s2.chunk_id = c2.chunk_id AND s2.peer_id <> 'lost') "
        "< c2.data_shards) "
        "GROUP BY f.id, 2 ORDER BY f.virtual_path, 2");
    std::vector<LostFile> out;
    while (q.step()) {
      std::string path = q.column_text(0);
      if (out.empty() || out.back().virtual_path != path) {
        if (out.size() == limit) break;
        out.push_back(LostFile{std::move(path), {}});
      }
      out.back().holders.push_back(LostShards{q.column_text(1), q.column_count(2)});
    }
    return out;
  });
}

CheckReport Manifest::build_recovery_report(const RecoveryCheck& check, std::optional<std::string_view> path) {
  CheckReport report = build_check_report(path);
  const std::set<int64_t> lost = files_lost_with_machine(check.on_this_machine, path);
  struct Facts {
    int64_t id = 0;
    bool queued = false;
    int64_t mark = 0;  // the later of its id and its last rename's place
  };
  std::map<std::string, Facts, std::less<>> facts;
  guarded([&] {
    Statement q = prepare_check(conn_, manifest_detail::check_statements(path.has_value()).ids, path);
    while (q.step()) facts.emplace(q.column_text(0), Facts{q.column_int64(1), q.column_int64(2) != 0, q.column_int64(3)});
  });

  // Judged in the order of need: a queued file has nothing on the network,
  // a missing shard fails any rebuild, shards only here fail once this
  // machine is gone, and without a manifest copy nobody knows the file.
  for (auto& f : report.files) {
    const auto it = facts.find(f.virtual_path);
    const Facts fact = it == facts.end() ? Facts{} : it->second;
    std::string_view reason;
    if (fact.queued) reason = unrecoverable::kQueued;
    else if (!f.recoverable) reason = unrecoverable::kShardsMissing;
    else if (lost.contains(fact.id)) reason = unrecoverable::kThisMachine;
    else if (!check.manifest_files_upto || fact.mark > *check.manifest_files_upto) reason = unrecoverable::kManifest;
    f.reason = std::string(reason);
    f.recoverable = reason.empty();
  }
  // A file that cannot be rebuilt now is not lost with this machine: it is
  // lost already, and said so by its reason.
  for (const auto& f : report.files) {
    const auto it = facts.find(f.virtual_path);
    if (it != facts.end() && lost.contains(it->second.id) && f.reason != unrecoverable::kShardsMissing)
      ++report.machine_loss_files;
  }

  // Counts over every file; then the list, bounded when asked, leads with
  // what needs attention.
  report.recoverable_files = report.recoverable_bytes = 0;
  for (std::string_view reason : unrecoverable::kAll) report.unrecoverable.push_back({std::string(reason), 0});
  const auto add = [](uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; };
  for (const auto& f : report.files) {
    if (f.recoverable) {
      ++report.recoverable_files;
      report.recoverable_bytes = add(report.recoverable_bytes, f.size_bytes);
      continue;
    }
    for (auto& c : report.unrecoverable)
      if (c.reason == f.reason) ++c.files;
  }
  std::erase_if(report.unrecoverable, [](const ReasonCount& c) { return c.files == 0; });
  report.sync_pct = report.total_bytes == 0 ? 100.0
                                            : static_cast<double>(report.recoverable_bytes) /
                                                  static_cast<double>(report.total_bytes) * 100.0;
  const auto by_path = [](const FileCheckResult& a, const FileCheckResult& b) { return a.virtual_path < b.virtual_path; };
  if (check.limit) {
    std::stable_sort(report.files.begin(), report.files.end(), by_path);
    std::stable_partition(report.files.begin(), report.files.end(),
                          [](const FileCheckResult& f) { return !f.recoverable; });
    if (report.files.size() > *check.limit) report.files.resize(*check.limit);
  } else {
    std::stable_sort(report.files.begin(), report.files.end(), by_path);
    std::stable_partition(report.files.begin(), report.files.end(),
                          [](const FileCheckResult& f) { return f.recoverable; });
  }
  return report;
}

}  // namespace morvane::core
