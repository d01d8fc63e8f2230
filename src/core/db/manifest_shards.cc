// Where shards are, who holds them, and what losing a holder would cost.
#include <algorithm>

#include "core/db/manifest.h"
#include "core/db/manifest_internal.h"

namespace morvane::core {

using manifest_detail::guarded;
using sqlite::Statement;

namespace {

std::vector<std::pair<std::string, std::string>> read_pairs(Statement& q) {
  std::vector<std::pair<std::string, std::string>> out;
  while (q.step()) out.emplace_back(q.column_text(0), q.column_text(1));
  return out;
}

uint64_t single_count(Statement& q) {
  q.step();
  return q.column_count(0);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> Manifest::list_remote_shards() {
  return guarded([&] {
    Statement q = conn_.prepare(
        "SELECT fragment_id, peer_id FROM shards WHERE peer_id != 'local' AND peer_id != 'lost'");
    return read_pairs(q);
  });
}

std::vector<std::string> Manifest::list_local_fragment_ids() {
  return guarded([&] {
    Statement q = conn_.prepare("SELECT fragment_id FROM shards WHERE peer_id = 'local'");
    std::vector<std::string> out;
    while (q.step()) out.push_back(q.column_text(0));
    return out;
  });
}

std::optional<std::string> Manifest::shard_holder(std::string_view fragment_id) {
  return guarded([&]() -> std::optional<std::string> {
    Statement q = conn_.prepare("SELECT peer_id FROM shards WHERE fragment_id = ?1");
    q.bind(1, fragment_id);
    if (!q.step()) return std::nullopt;
    return q.column_text(0);
  });
}

std::vector<std::pair<std::string, std::string>> Manifest::list_remote_shards_of_file(
    std::string_view path) {
  return guarded([&] {
    Statement q = conn_.prepare(
        "SELECT s.fragment_id, s.peer_id FROM shards s JOIN chunks c ON s.chunk_id = c.chunk_id "
        "JOIN files f ON c.file_id = f.id WHERE f.virtual_path = ?1 "
        "AND s.peer_id != 'local' AND s.peer_id != 'lost'");
    q.bind(1, path);
    return read_pairs(q);
  });
}

void Manifest::set_shard_peer(std::string_view fragment_id, std::string_view holder) {
  guarded([&] {
    conn_.execute("UPDATE shards SET peer_id = ?1 WHERE fragment_id = ?2",
                  {std::string(holder), std::string(fragment_id)});
  });
}

void Manifest::set_shard_holder(std::string_view fragment_id, std::string_view holder,
                                std::optional<std::string> holder_peer_id) {
  guarded([&] {
    auto update = conn_.prepare(
        "UPDATE shards SET peer_id = ?1, crypto_peer_id = ?2 WHERE fragment_id = ?3");
    update.bind(1, holder).bind(2, holder_peer_id).bind(3, fragment_id);
    update.run();
  });
}

uint64_t Manifest::mark_peer_shards_lost(std::string_view addr) {
  return guarded([&] {
    return conn_.execute("UPDATE shards SET peer_id = 'lost' WHERE peer_id = ?1",
                         {std::string(addr)});
  });
}

uint64_t Manifest::count_shards_on_peer(std::string_view addr) {
  return guarded([&] {
    Statement q = conn_.prepare("SELECT COUNT(*) FROM shards WHERE peer_id = ?1");
    q.bind(1, addr);
    return single_count(q);
  });
}

std::optional<int64_t> Manifest::last_upload_on_peer(std::string_view addr) {
  return guarded([&] {
    Statement q = conn_.prepare(
        "SELECT MAX(f.upload_date) FROM files f JOIN chunks c ON c.file_id = f.id "
        "JOIN shards s ON s.chunk_id = c.chunk_id WHERE s.peer_id = ?1 AND f.is_dir = 0");
    q.bind(1, addr);
    q.step();
    return q.column_optional_int64(0);
  });
}

uint64_t Manifest::total_file_bytes() {
  return guarded([&] {
    Statement q = conn_.prepare("SELECT COALESCE(SUM(real_size), 0) FROM files WHERE is_dir = 0");
    q.step();
    return q.column_u64_bits(0);
  });
}

PeerRemoveImpact Manifest::list_files_on_peer(std::string_view addr, uint64_t needed) {
  return guarded([&] {
    PeerRemoveImpact impact;
    impact.peer_addr = std::string(addr);

    Statement files = conn_.prepare(
        "SELECT DISTINCT f.virtual_path, f.real_size FROM files f "
        "JOIN chunks c ON c.file_id = f.id JOIN shards s ON s.chunk_id = c.chunk_id "
        "WHERE s.peer_id = ?1 AND f.is_dir = 0");
    files.bind(1, addr);
    Statement on_peer = conn_.prepare(
        "SELECT COUNT(*) FROM shards s JOIN chunks c ON s.chunk_id = c.chunk_id "
        "JOIN files f ON c.file_id = f.id WHERE f.virtual_path = ?1 AND s.peer_id = ?2");
    Statement all = conn_.prepare(
        "SELECT COUNT(*) FROM shards s JOIN chunks c ON s.chunk_id = c.chunk_id "
        "JOIN files f ON c.file_id = f.id WHERE f.virtual_path = ?1");

    while (files.step()) {
      AffectedFile a;
      a.virtual_path = files.column_text(0);
      a.size_bytes = files.column_u64_bits(1);
      on_peer.reset();
      on_peer.bind(1, a.virtual_path).bind(2, addr);
      a.shards_on_peer = single_count(on_peer);
      all.reset();
      all.bind(1, a.virtual_path);
      const uint64_t total = single_count(all);
      a.surviving_shards = total > a.shards_on_peer ? total - a.shards_on_peer : 0;
      a.data_shards_needed = needed;
      a.recoverable = a.surviving_shards >= needed;
      impact.total_shards += a.shards_on_peer;
      if (!a.recoverable) ++impact.files_at_risk;
      impact.affected_files.push_back(std::move(a));
    }
    std::stable_sort(impact.affected_files.begin(), impact.affected_files.end(),
                     [](const AffectedFile& x, const AffectedFile& y) {
                       if (x.recoverable != y.recoverable) return x.recoverable;
                       return x.virtual_path < y.virtual_path;
                     });
    return impact;
  });
}

}  // namespace morvane::core
