#include "core/db/release_rule.h"

#include <fmt/format.h>

#include <vector>

#include "core/db/manifest_snapshot.h"
#include "core/db/shard_location.h"
#include "core/db/sqlite.h"

namespace morvane::core::release_rule {

using sqlite::Connection;
using sqlite::Statement;

namespace {

// A held version: the rows of the stored file its successor (`successor_id`,
// the live row now at its place) replaced, as they were.
constexpr std::string_view kSchema = R"(
CREATE TABLE IF NOT EXISTS held_files (
    successor_id INTEGER PRIMARY KEY,
    file_id INTEGER NOT NULL,
    real_size INTEGER NOT NULL,
    blake3_hash TEXT NOT NULL,
    upload_date INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS held_chunks (
    successor_id INTEGER NOT NULL,
    chunk_id TEXT NOT NULL,
    chunk_offset INTEGER NOT NULL,
    original_size INTEGER NOT NULL,
    is_compressed INTEGER NOT NULL,
    nonce_hex TEXT NOT NULL,
    ciphertext_size INTEGER NOT NULL,
    data_shards INTEGER NOT NULL,
    parity_shards INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS held_shards (
    successor_id INTEGER NOT NULL,
    fragment_id TEXT NOT NULL,
    chunk_id TEXT NOT NULL,
    shard_index INTEGER NOT NULL,
    peer_id TEXT NOT NULL,
    crypto_peer_id TEXT
);
-- A removal not yet released: the stored version a snapshot named at
-- `virtual_path` when its row (`successor_id`, the removed row's own id, which
-- no later row takes) was deleted, its rows kept under that key. A new
-- version at the name takes it as its held version; else it goes once every
-- peer acknowledged a snapshot after `after_gen`, as the removal.
CREATE TABLE IF NOT EXISTS held_removals (
    successor_id INTEGER PRIMARY KEY,
    virtual_path TEXT NOT NULL,
    after_gen INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_held_removals_path ON held_removals(virtual_path);
-- A file row renamed since the latest snapshot (`after_gen`) was built: the
-- name the snapshots name it at. Deleted while another file sits at that
-- name, it was replaced there (a rename over a file done as: move it aside,
-- rename the new one onto the name, delete the one aside).
CREATE TABLE IF NOT EXISTS held_departures (
    file_id INTEGER PRIMARY KEY,
    virtual_path TEXT NOT NULL,
    after_gen INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_held_chunks_successor ON held_chunks(successor_id);
CREATE INDEX IF NOT EXISTS idx_held_chunks_chunk ON held_chunks(chunk_id);
CREATE INDEX IF NOT EXISTS idx_held_shards_successor ON held_shards(successor_id);
CREATE INDEX IF NOT EXISTS idx_held_shards_fragment ON held_shards(fragment_id);
)";

// A chunk of the file `f` that cannot be rebuilt without this machine.
constexpr std::string_view kChunkNeedsHere =
    "EXISTS (SELECT 1 FROM chunks c WHERE c.file_id = f.id AND "
    "(SELECT count(*) FROM shards s WHERE s.chunk_id = c.chunk_id AND s.peer_id NOT IN ('local', 'lost')) "
    "< c.data_shards)";

// The hold `h` ends: its successor was removed, or it is stored and can be
// rebuilt without this machine, or it is stored and the held version could
// not be either (keeping that one would save nothing from a loss of this
// machine: with too few peers no version can be rebuilt elsewhere).
constexpr std::string_view kHoldEnds =
    "(NOT EXISTS (SELECT 1 FROM files f WHERE f.id = h.successor_id AND f.is_dir = 0) "
    "OR EXISTS (SELECT 1 FROM files f WHERE f.id = h.successor_id AND f.inbox_path IS NULL AND (NOT {} "
    "OR EXISTS (SELECT 1 FROM held_chunks c WHERE c.successor_id = h.successor_id AND "
    "(SELECT count(*) FROM held_shards s WHERE s.successor_id = c.successor_id AND s.chunk_id = c.chunk_id "
    "AND s.peer_id NOT IN ('local', 'lost')) < c.data_shards))))";

// The latest snapshot built.
constexpr std::string_view kCurrentGen = "(SELECT coalesce(max(generation), 0) FROM snapshot_info)";

// The hold `h` has a live successor: it is no removal waiting for one.
constexpr std::string_view kLiveHold = "h.successor_id NOT IN (SELECT successor_id FROM held_removals)";

// The look-ups every replacement of a row makes (each queued file and each
// upload of one) use the connection's statement cache: prepared anew, they
// cost more than the rows they read.
bool held(Connection& conn, int64_t successor) {
  sqlite::CachedUse q(conn, "SELECT 1 FROM held_files WHERE successor_id = ?1");
  q->bind(1, successor);
  return q->step();
}

// The rows of the stored file `row` as they are, under its own id.
void keep_rows(Connection& conn, int64_t row) {
  conn.execute(
      "INSERT INTO held_files (successor_id, file_id, real_size, blake3_hash, upload_date) "
      "SELECT id, id, real_size, blake3_hash, upload_date FROM files WHERE id = ?1",
      {row});
  conn.execute(
      "INSERT INTO held_chunks SELECT ?1, chunk_id, chunk_offset, original_size, is_compressed, nonce_hex, "
      "ciphertext_size, data_shards, parity_shards FROM chunks WHERE file_id = ?1",
      {row});
  conn.execute(
      "INSERT INTO held_shards SELECT ?1, s.fragment_id, s.chunk_id, s.shard_index, s.peer_id, s.crypto_peer_id "
      "FROM shards s WHERE s.chunk_id IN (SELECT chunk_id FROM chunks WHERE file_id = ?1)",
      {row});
}

// The notes of the version kept under `key` wait for the next snapshot, as
// notes written now would: the snapshots so far named that version.
void wait_for_next_snapshot(Connection& conn, int64_t key) {
  const std::string wait = fmt::format("UPDATE released SET after_gen = max(after_gen, {}) ", kCurrentGen);
  conn.execute(wait + "WHERE kind = 0 AND name IN (SELECT chunk_id FROM held_chunks WHERE successor_id = ?1)", {key});
  conn.execute(wait + "WHERE kind = 1 AND name IN (SELECT fragment_id FROM held_shards WHERE successor_id = ?1)",
               {key});
}

void forget(Connection& conn, int64_t key) {
  for (const char* table : {"held_chunks", "held_shards", "held_files", "held_removals"})
    conn.execute(fmt::format("DELETE FROM {} WHERE successor_id = ?1", table), {key});
}

// The hold goes; its notes wait for the next snapshot (which names the
// successor, or nothing for a removal) like notes written now.
void end_hold(Connection& conn, int64_t successor) {
  wait_for_next_snapshot(conn, successor);
  forget(conn, successor);
}

// The removal not yet released at `path`, taken as the held version of the
// row that comes there: its key.
std::optional<int64_t> take_removal(Connection& conn, std::string_view path) {
  int64_t key = 0;
  {
    sqlite::CachedUse q(conn,
        "SELECT successor_id FROM held_removals WHERE virtual_path = ?1 ORDER BY successor_id DESC LIMIT 1");
    q->bind(1, path);
    if (!q->step()) return std::nullopt;
    key = q->column_int64(0);
  }
  conn.execute("DELETE FROM held_removals WHERE successor_id = ?1", {key});
  return key;
}

// The name the latest snapshot named the file row `row` at, when it was
// renamed away since.
std::optional<std::string> departed_from(Connection& conn, int64_t row) {
  Statement q = conn.prepare(
      fmt::format("SELECT virtual_path FROM held_departures WHERE file_id = ?1 AND after_gen = {}", kCurrentGen));
  q.bind(1, row);
  if (!q.step()) return std::nullopt;
  return q.column_text(0);
}

// The file at `path` that holds no version of its own.
std::optional<int64_t> unheld_file_at(Connection& conn, std::string_view path) {
  Statement q = conn.prepare(
      "SELECT id FROM files WHERE virtual_path = ?1 AND is_dir = 0 "
      "AND id NOT IN (SELECT successor_id FROM held_files)");
  q.bind(1, path);
  if (!q.step()) return std::nullopt;
  return q.column_int64(0);
}

std::vector<int64_t> column_ints(Statement q) {
  std::vector<int64_t> out;
  while (q.step()) out.push_back(q.column_int64(0));
  return out;
}

}  // namespace

void create_schema(Connection& conn) { conn.exec(kSchema); }

Answer ask(Connection& conn, const Outside& outside) {
  drop_released_removals(conn, outside.acked_generation);
  Answer answer;
  const auto info = read_snapshot_info(conn);
  if (info && info->restore_unsettled) {
    answer.holders = HolderHold::Restore;
    return answer;
  }
  const LocationHold location = location_prune_hold(conn, outside.peers);
  answer.newer = location.newer;
  if (!answer.newer.empty()) {
    // A peer keeps a newer copy than the restored one: what it names may
    // be anywhere, so nothing goes at any holder until the user settles it.
    answer.holders = HolderHold::Restore;
    return answer;
  }
  if (location.all) {
    answer.holders = HolderHold::Locating;
    return answer;
  }
  answer.blind_peers = location.peers;
  if (restored_names_unrebuildable(conn)) answer.holders = HolderHold::Unrebuildable;
  return answer;
}

std::string copy_may_go_sql() {
  // A shard's chunk is its id up to the '_' before its index. The readers'
  // chunks come as one JSON array: the engine reads it once per statement.
  return fmt::format(
      "(r.after_gen < ?101 "
      "AND NOT (r.kind = 0 AND EXISTS (SELECT 1 FROM held_chunks h WHERE h.chunk_id = r.name AND {0})) "
      "AND NOT (r.kind = 1 AND EXISTS (SELECT 1 FROM held_shards h WHERE h.fragment_id = r.name AND {0})) "
      "AND (CASE r.kind WHEN 0 THEN r.name ELSE rtrim(rtrim(r.name, '0123456789'), '_') END) "
      "NOT IN (SELECT value FROM json_each(?102)))",
      kLiveHold);
}

void bind_outside(Statement& q, const Outside& outside) {
  std::string chunks = "[";
  for (const auto& id : outside.reader_chunks) {
    if (chunks.size() > 1) chunks += ',';
    chunks += '"';
    for (const char ch : id) {
      if (ch == '"' || ch == '\\') {
        chunks += '\\';
        chunks += ch;
      } else if (static_cast<unsigned char>(ch) < 0x20) {
        chunks += fmt::format("\\u{:04x}", static_cast<unsigned char>(ch));
      } else {
        chunks += ch;
      }
    }
    chunks += '"';
  }
  chunks += ']';
  q.bind(101, outside.acked_generation).bind(102, chunks);
}

std::optional<int64_t> before_replace(Connection& conn, std::string_view path) {
  int64_t row = 0;
  bool stored = false;
  {
    sqlite::CachedUse q(conn, "SELECT id, inbox_path IS NULL FROM files WHERE virtual_path = ?1 AND is_dir = 0");
    q->bind(1, path);
    if (!q->step()) return take_removal(conn, path);
    row = q->column_int64(0);
    stored = q->column_int64(1) != 0;
  }
  // A hold already there keeps the older version: the snapshots name it.
  if (stored && !held(conn, row)) keep_rows(conn, row);
  return row;
}

void after_replace(Connection& conn, std::optional<int64_t> replaced, int64_t new_row) {
  // Most rows replace one that holds no version (a queued file stored, or a
  // new file): nothing to hand on. The new row holds none of its own either
  // (a fresh id, or a row the callers found unheld), so no hold can end.
  if (!replaced || *replaced == new_row || !held(conn, *replaced)) return;
  for (const char* table : {"held_files", "held_chunks", "held_shards"})
    conn.execute(fmt::format("UPDATE {} SET successor_id = ?1 WHERE successor_id = ?2", table), {new_row, *replaced});
  Statement ends = conn.prepare(
      fmt::format("SELECT 1 FROM held_files h WHERE h.successor_id = ?1 AND {}", fmt::format(kHoldEnds, kChunkNeedsHere)));
  ends.bind(1, new_row);
  const bool ended = ends.step();
  ends = Statement();
  if (ended) end_hold(conn, new_row);
}

void before_remove(Connection& conn, int64_t row) {
  Statement q = conn.prepare("SELECT virtual_path, inbox_path IS NULL FROM files WHERE id = ?1 AND is_dir = 0");
  q.bind(1, row);
  if (!q.step()) return;
  const std::string path = q.column_text(0);
  const bool stored = q.column_int64(1) != 0;
  q = Statement();
  // The name the copies know it by.
  const std::string known = departed_from(conn, row).value_or(path);
  conn.execute("DELETE FROM held_departures WHERE file_id = ?1", {row});
  const bool holds = held(conn, row);
  if (!holds && !stored) return;  // queued with nothing before it: no copy ever named it
  if (holds) {
    wait_for_next_snapshot(conn, row);
  } else {
    keep_rows(conn, row);
  }
  // Moved aside from a name another file took since: replaced by that one.
  if (known != path) {
    if (const auto successor = unheld_file_at(conn, known)) {
      after_replace(conn, row, *successor);
      return;
    }
  }
  conn.execute(fmt::format("INSERT INTO held_removals (successor_id, virtual_path, after_gen) VALUES (?1, ?2, {})",
                           kCurrentGen),
               {row, known});
}

void after_rename(Connection& conn, int64_t row, std::string_view old_path, std::string_view new_path) {
  // The first name since the latest snapshot is the one the copies know.
  conn.execute(fmt::format("DELETE FROM held_departures WHERE after_gen < {}", kCurrentGen));
  conn.execute(fmt::format("INSERT OR IGNORE INTO held_departures (file_id, virtual_path, after_gen) "
                           "VALUES (?1, ?2, {})",
                           kCurrentGen),
               {row, std::string(old_path)});
  // A row holding a version of its own keeps that one; the removal at the
  // name then goes as a removal.
  if (held(conn, row)) return;
  after_replace(conn, take_removal(conn, new_path), row);
}

void drop_released_removals(Connection& conn, int64_t acked) {
  Statement q = conn.prepare("SELECT successor_id FROM held_removals WHERE after_gen < ?1");
  q.bind(1, acked);
  for (int64_t key : column_ints(std::move(q))) forget(conn, key);
}

uint64_t settle_holds(Connection& conn, bool no_peers) {
  const std::vector<int64_t> ending = column_ints(conn.prepare(
      no_peers ? "SELECT successor_id FROM held_files"
               : fmt::format("SELECT h.successor_id FROM held_files h WHERE {} AND {}", kLiveHold,
                             fmt::format(kHoldEnds, kChunkNeedsHere))));
  if (!ending.empty()) {
    sqlite::Transaction tx(conn);
    for (int64_t successor : ending) end_hold(conn, successor);
    tx.commit();
  }
  Statement left = conn.prepare(fmt::format("SELECT count(*) FROM held_files h WHERE {}", kLiveHold));
  return left.step() ? static_cast<uint64_t>(left.column_int64(0)) : 0;
}

uint64_t cut_to_rebuildable(Connection& conn) {
  sqlite::Transaction tx(conn);
  // The held version's chunk rows go in before its file row, and before the
  // successor's rows go: a chunk both use keeps its shard rows as they are.
  conn.exec("PRAGMA defer_foreign_keys = ON;");
  Statement last = conn.prepare("SELECT coalesce(max(id), 0) FROM released");
  const int64_t cut_from = last.step() ? last.column_int64(0) : 0;
  last = Statement();
  const std::vector<int64_t> successors = column_ints(
      conn.prepare("SELECT h.successor_id FROM held_files h JOIN files f ON f.id = h.successor_id"));
  for (int64_t successor : successors) {
    conn.execute(
        "INSERT INTO chunks (chunk_id, file_id, chunk_offset, original_size, is_compressed, nonce_hex, "
        "ciphertext_size, data_shards, parity_shards) SELECT c.chunk_id, h.file_id, c.chunk_offset, "
        "c.original_size, c.is_compressed, c.nonce_hex, c.ciphertext_size, c.data_shards, c.parity_shards "
        "FROM held_chunks c JOIN held_files h ON h.successor_id = c.successor_id WHERE c.successor_id = ?1",
        {successor});
    conn.execute(
        "INSERT OR IGNORE INTO shards (fragment_id, chunk_id, shard_index, peer_id, crypto_peer_id) "
        "SELECT fragment_id, chunk_id, shard_index, peer_id, crypto_peer_id FROM held_shards WHERE successor_id = ?1",
        {successor});
    // Under the successor's name (a rename since moved it).
    Statement name = conn.prepare("SELECT virtual_path FROM files WHERE id = ?1");
    name.bind(1, successor);
    const std::string path = name.step() ? name.column_text(0) : std::string();
    name = Statement();
    conn.execute("DELETE FROM files WHERE id = ?1", {successor});
    conn.execute(
        "INSERT INTO files (id, virtual_path, real_size, blake3_hash, upload_date, is_dir) "
        "SELECT file_id, ?2, real_size, blake3_hash, upload_date, 0 FROM held_files WHERE successor_id = ?1",
        {successor, path});
  }
  // Queued files with no stored version before them are not on the network yet.
  conn.exec(
      "DELETE FROM chunks WHERE file_id IN (SELECT id FROM files WHERE inbox_path IS NOT NULL AND is_dir = 0);"
      "DELETE FROM files WHERE inbox_path IS NOT NULL AND is_dir = 0;"
      "DELETE FROM held_shards; DELETE FROM held_chunks; DELETE FROM held_files; DELETE FROM held_removals;"
      "DELETE FROM held_departures;");
  // The cut is no release: a node recovered from this copy must not take the
  // successors' copies for copies to give back. The notes written before
  // stay (those of the versions put back are struck by the triggers).
  conn.execute("DELETE FROM released WHERE id > ?1", {cut_from});
  tx.commit();
  return successors.size();
}

bool restored_names_unrebuildable(Connection& conn) {
  // Located: every file the copy named could be rebuilt when the location
  // ended; a shard lost since is the repair's business, as on any node.
  const LocationPhase phase = location_phase(conn);
  if (phase == LocationPhase::None || phase == LocationPhase::Located) return false;
  // A chunk is recorded with a row for each of its shards, and rows leave
  // only with their chunk: only one with a shard given up as lost can be
  // short. So the look goes along the lost rows, not over every file (it
  // runs at each prune and reclaim).
  Statement q = conn.prepare(
      "SELECT 1 FROM chunks c JOIN files f ON f.id = c.file_id "
      "WHERE c.chunk_id IN (SELECT chunk_id FROM shards WHERE peer_id = 'lost') AND f.is_dir = 0 "
      "AND f.inbox_path IS NULL "
      "AND (SELECT count(*) FROM shards s WHERE s.chunk_id = c.chunk_id AND s.peer_id <> 'lost') < c.data_shards "
      "LIMIT 1");
  return q.step();
}

}  // namespace morvane::core::release_rule
