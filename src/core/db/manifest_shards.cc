// Where shards are, who holds them, and what losing a holder would cost.
#include <algorithm>
#include <map>

#include "core/db/manifest.h"
#include "core/db/manifest_internal.h"
#include "core/db/shard_rows.h"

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

Manifest::LocalShardShare Manifest::local_parity_share(int64_t after_id, size_t rows, uint32_t min_index,
                                                       int64_t up_to_id, const ChunkTest& movable) {
  return guarded([&] {
    LocalShardShare share;
    share.last_id = after_id;
    // The share is read off the holder index alone, so it costs the same at
    // any size of store; its files are looked up by chunk.
    std::vector<std::string> parity_chunks;
    {
      const std::vector<int64_t> ids = shard_rows::rows_at(conn_, kHolderLocal, after_id, up_to_id, rows);
      Statement q = conn_.prepare("SELECT chunk_id, shard_index FROM shard_rows WHERE id = ?1");
      for (const int64_t id : ids) {
        ++share.rows;
        share.last_id = id;
        q.reset();
        q.bind(1, id);
        if (q.step() && q.column_int64(1) >= static_cast<int64_t>(min_index)) parity_chunks.push_back(q.column_text(0));
      }
      share.reached_end = share.rows < rows;
    }
    std::sort(parity_chunks.begin(), parity_chunks.end());
    parity_chunks.erase(std::unique(parity_chunks.begin(), parity_chunks.end()), parity_chunks.end());
    if (movable) {
      // A chunk none of whose shards may move is left out here: reading its
      // files' whole records to find that out made the share cost a record
      // per file on a node whose peers hold all they may.
      sqlite::CachedUse holders(conn_, "SELECT peer_id FROM shards WHERE chunk_id = ?1");
      sqlite::CachedUse parity(conn_, "SELECT parity_shards FROM chunks WHERE chunk_id = ?1 LIMIT 1");
      std::vector<std::string> held;
      std::erase_if(parity_chunks, [&](const std::string& chunk_id) {
        held.clear();
        holders->reset();
        holders->bind(1, chunk_id);
        while (holders->step()) held.push_back(holders->column_text(0));
        parity->reset();
        parity->bind(1, chunk_id);
        if (!parity->step()) return true;  // no file uses it
        return !movable(held, parity->column_u32(0));
      });
    }
    sqlite::CachedUse files(conn_,
                            "SELECT f.virtual_path FROM chunks c JOIN files f ON f.id = c.file_id "
                            "WHERE c.chunk_id = ?1 AND f.is_dir = 0");
    for (const auto& chunk_id : parity_chunks) {
      files->reset();
      files->bind(1, chunk_id);
      while (files->step()) share.paths.push_back(files->column_text(0));
    }
    std::sort(share.paths.begin(), share.paths.end());
    share.paths.erase(std::unique(share.paths.begin(), share.paths.end()), share.paths.end());
    return share;
  });
}

std::vector<std::string> Manifest::list_local_fragment_ids() {
  return guarded([&] {
    // Released shards kept here until the peers' copies stop naming them
    // are still this node's own, not shards hosted for others.
    Statement q = conn_.prepare(
        "SELECT fragment_id FROM shards WHERE peer_id = 'local' "
        "UNION SELECT name FROM released WHERE kind = 1 AND holder = 'local'");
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

bool Manifest::has_chunk(std::string_view chunk_id) {
  return guarded([&] {
    Statement q = conn_.prepare("SELECT 1 FROM shards WHERE chunk_id = ?1 LIMIT 1");
    q.bind(1, chunk_id);
    return q.step();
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
    const std::optional<std::string_view> id =
        holder_peer_id ? std::optional<std::string_view>(*holder_peer_id) : std::nullopt;
    shard_rows::set_holder(conn_, fragment_id, holder, id);
  });
}

namespace {

// Every row held at `from` to `to`, each keeping its holder's peer id; the
// rows moved. One statement's worth: all or none.
uint64_t move_holder(sqlite::Connection& conn, std::string_view from, std::string_view to) {
  if (from == to) {
    Statement q = conn.prepare("SELECT COUNT(*) FROM shards WHERE peer_id = ?1");
    q.bind(1, from);
    return single_count(q);
  }
  conn.exec("SAVEPOINT move_holder;");
  try {
    std::vector<std::pair<int64_t, std::optional<std::string>>> refs;
    {
      Statement q = conn.prepare("SELECT id, peer_id FROM holders WHERE address = ?1");
      q.bind(1, from);
      while (q.step()) refs.emplace_back(q.column_int64(0), q.column_optional_text(1));
    }
    uint64_t n = 0;
    for (const auto& [ref, peer] : refs) {
      const std::optional<std::string_view> p = peer ? std::optional<std::string_view>(*peer) : std::nullopt;
      n += conn.execute("UPDATE shard_holders SET holder = ?1 WHERE holder = ?2",
                        {shard_rows::holder_ref(conn, to, p), ref});
    }
    conn.exec("RELEASE move_holder;");
    return n;
  } catch (const std::exception&) {
    try {
      conn.exec("ROLLBACK TO move_holder; RELEASE move_holder;");
    } catch (const std::exception&) {
      // dropped: the failure below is the one reported
    }
    throw;
  }
}

}  // namespace

uint64_t Manifest::mark_peer_shards_lost(std::string_view addr) {
  return guarded([&] { return move_holder(conn_, addr, kHolderLost); });
}

uint64_t Manifest::move_peer_shards(std::string_view from, std::string_view to) {
  return guarded([&] { return move_holder(conn_, from, to); });
}

uint64_t Manifest::count_shards_on_peer(std::string_view addr) {
  return guarded([&] {
    Statement q = conn_.prepare("SELECT COUNT(*) FROM shards WHERE peer_id = ?1");
    q.bind(1, addr);
    return single_count(q);
  });
}

namespace {

constexpr const char* kPlacedShardColumns =
    "SELECT s.fragment_id, s.chunk_id, s.shard_index, s.peer_id, s.crypto_peer_id, "
    "  c.chunk_offset, c.original_size, c.is_compressed, c.nonce_hex, c.ciphertext_size, "
    "  c.data_shards, c.parity_shards "
    "FROM shards s JOIN chunks c ON s.chunk_id = c.chunk_id JOIN files f ON c.file_id = f.id ";

PlacedShard read_placed_shard(Statement& q) {
  PlacedShard p;
  p.shard.fragment_id = q.column_text(0);
  p.shard.chunk_id = q.column_text(1);
  p.shard.shard_index = q.column_u8(2);
  p.shard.peer_id = q.column_text(3);
  p.shard.crypto_peer_id = q.column_optional_text(4);
  p.chunk.chunk_id = p.shard.chunk_id;
  p.chunk.chunk_offset = q.column_u64_bits(5);
  p.chunk.original_size = q.column_u64_bits(6);
  p.chunk.is_compressed = q.column_int32(7) != 0;
  p.chunk.nonce_hex = q.column_text(8);
  p.chunk.ciphertext_size = q.column_u64_bits(9);
  p.chunk.data_shards = q.column_u8(10);
  p.chunk.parity_shards = q.column_u8(11);
  return p;
}

}  // namespace

std::vector<PlacedShard> Manifest::list_file_shards_on_peer(std::string_view addr) {
  return guarded([&] {
    Statement q = conn_.prepare(std::string(kPlacedShardColumns) +
                                "WHERE s.peer_id = ?1 AND f.is_dir = 0 ORDER BY f.virtual_path, s.id");
    q.bind(1, addr);
    std::vector<PlacedShard> out;
    while (q.step()) out.push_back(read_placed_shard(q));
    return out;
  });
}

std::optional<PlacedShard> Manifest::file_shard_on_peer_at(std::string_view addr, uint64_t index) {
  return guarded([&]() -> std::optional<PlacedShard> {
    Statement q = conn_.prepare(std::string(kPlacedShardColumns) +
                                "WHERE s.peer_id = ?1 AND f.is_dir = 0 ORDER BY s.id LIMIT 1 OFFSET ?2");
    q.bind(1, addr).bind(2, static_cast<int64_t>(index));
    if (!q.step()) return std::nullopt;
    return read_placed_shard(q);
  });
}

std::optional<PlacedShard> Manifest::file_shard_on_peer_near(std::string_view addr, uint64_t pick) {
  return guarded([&]() -> std::optional<PlacedShard> {
    // Each end of the row ids is one walk down the table's tree.
    auto end_id = [this](const char* sql) -> std::optional<int64_t> {
      Statement q = conn_.prepare(sql);
      if (!q.step()) return std::nullopt;
      return q.column_optional_int64(0);
    };
    const auto lo = end_id("SELECT min(id) FROM shards");
    const auto hi = end_id("SELECT max(id) FROM shards");
    if (!lo || !hi) return std::nullopt;
    const int64_t from = *lo + static_cast<int64_t>(pick % static_cast<uint64_t>(*hi - *lo + 1));
    // The peer's first row from there on, else its first one: the rows of a
    // peer are spread through the table, so the scan stops after a few.
    std::optional<int64_t> id;
    const std::pair<int64_t, int64_t> ranges[] = {{from - 1, INT64_MAX}, {INT64_MIN, from - 1}};
    for (const auto& [after, up_to] : ranges) {
      const auto found = shard_rows::rows_at(conn_, addr, after, up_to, 1);
      if (!found.empty()) {
        id = found.front();
        break;
      }
    }
    if (!id) return std::nullopt;
    Statement q = conn_.prepare(std::string(kPlacedShardColumns) + "WHERE s.id = ?1 AND f.is_dir = 0");
    q.bind(1, *id);
    if (!q.step()) return std::nullopt;
    return read_placed_shard(q);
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

uint64_t Manifest::count_files() {
  return guarded([&] {
    Statement q = conn_.prepare("SELECT COUNT(*) FROM files WHERE is_dir = 0");
    q.step();
    return q.column_count(0);
  });
}

PeerRemoveImpact Manifest::list_files_on_peer(std::string_view addr) {
  return guarded([&] {
    PeerRemoveImpact impact;
    impact.peer_addr = std::string(addr);

    // One row per chunk of every file with a shard at the address: the
    // chunk's own data-shard count, its shards there, and its shards that
    // stay readable elsewhere (a "lost" row is not readable anywhere).
    Statement chunks = conn_.prepare(
        "SELECT f.virtual_path, f.real_size, c.data_shards, "
        "  SUM(CASE WHEN s.address = ?1 THEN 1 ELSE 0 END), "
        "  SUM(CASE WHEN s.address != ?1 AND s.address != 'lost' THEN 1 ELSE 0 END) "
        "FROM files f JOIN chunks c ON c.file_id = f.id "
        // From the tables: the view of shards on the right of a LEFT JOIN
        // would be read whole.
        "LEFT JOIN shard_rows sr ON sr.chunk_id = c.chunk_id "
        "LEFT JOIN shard_holders sh ON sh.shard = sr.id LEFT JOIN holders s ON s.id = sh.holder "
        "WHERE f.is_dir = 0 AND f.id IN (SELECT c2.file_id FROM chunks c2 "
        "  JOIN shards s2 ON s2.chunk_id = c2.chunk_id WHERE s2.peer_id = ?1) "
        "GROUP BY f.id, c.id ORDER BY f.id, c.chunk_offset");
    chunks.bind(1, addr);

    // A file is as safe as its weakest chunk: the one with the smallest
    // margin of surviving shards over the shards it needs.
    std::map<std::string, AffectedFile> files;
    std::map<std::string, int64_t> margins;
    while (chunks.step()) {
      const std::string path = chunks.column_text(0);
      const uint64_t needed = chunks.column_u64_bits(2);
      const uint64_t on_peer = chunks.column_count(3);
      const uint64_t surviving = chunks.column_count(4);
      const int64_t margin = static_cast<int64_t>(surviving) - static_cast<int64_t>(needed);
      auto [it, fresh] = files.try_emplace(path);
      AffectedFile& a = it->second;
      if (fresh) {
        a.virtual_path = path;
        a.size_bytes = chunks.column_u64_bits(1);
      }
      a.shards_on_peer += on_peer;
      if (fresh || margin < margins[path]) {
        margins[path] = margin;
        a.surviving_shards = surviving;
        a.data_shards_needed = needed;
      }
    }
    for (auto& [path, a] : files) {
      a.recoverable = margins[path] >= 0;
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
