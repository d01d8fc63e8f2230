#include "core/db/release_rule.h"

#include <fmt/format.h>

#include <vector>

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

bool held(Connection& conn, int64_t successor) {
  Statement q = conn.prepare("SELECT 1 FROM held_files WHERE successor_id = ?1");
  q.bind(1, successor);
  return q.step();
}

// The hold goes; its notes wait for the next snapshot (which names the
// successor, or nothing for a removal) like notes written now.
void end_hold(Connection& conn, int64_t successor) {
  constexpr std::string_view kWait =
      "UPDATE released SET after_gen = max(after_gen, (SELECT coalesce(max(generation), 0) FROM snapshot_info)) ";
  conn.execute(fmt::format("{} WHERE kind = 0 AND name IN (SELECT chunk_id FROM held_chunks WHERE successor_id = ?1)",
                           kWait),
               {successor});
  conn.execute(fmt::format(
                   "{} WHERE kind = 1 AND name IN (SELECT fragment_id FROM held_shards WHERE successor_id = ?1)", kWait),
               {successor});
  for (const char* table : {"held_chunks", "held_shards", "held_files"})
    conn.execute(fmt::format("DELETE FROM {} WHERE successor_id = ?1", table), {successor});
}

std::vector<int64_t> column_ints(Statement q) {
  std::vector<int64_t> out;
  while (q.step()) out.push_back(q.column_int64(0));
  return out;
}

}  // namespace

void create_schema(Connection& conn) { conn.exec(kSchema); }

std::string releasable_sql(std::string_view acked_param) {
  return fmt::format(
      "(r.after_gen < {} "
      "AND NOT (r.kind = 0 AND EXISTS (SELECT 1 FROM held_chunks h WHERE h.chunk_id = r.name)) "
      "AND NOT (r.kind = 1 AND EXISTS (SELECT 1 FROM held_shards h WHERE h.fragment_id = r.name)))",
      acked_param);
}

std::optional<int64_t> before_replace(Connection& conn, std::string_view path) {
  Statement q = conn.prepare("SELECT id, inbox_path IS NULL FROM files WHERE virtual_path = ?1 AND is_dir = 0");
  q.bind(1, path);
  if (!q.step()) return std::nullopt;
  const int64_t row = q.column_int64(0);
  const bool stored = q.column_int64(1) != 0;
  q = Statement();
  // A hold already there keeps the older version: the snapshots name it.
  if (!stored || held(conn, row)) return row;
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
  return row;
}

void after_replace(Connection& conn, std::optional<int64_t> replaced, int64_t new_row) {
  if (!replaced || *replaced == new_row) return;
  for (const char* table : {"held_files", "held_chunks", "held_shards"})
    conn.execute(fmt::format("UPDATE {} SET successor_id = ?1 WHERE successor_id = ?2", table), {new_row, *replaced});
  Statement ends = conn.prepare(
      fmt::format("SELECT 1 FROM held_files h WHERE h.successor_id = ?1 AND {}", fmt::format(kHoldEnds, kChunkNeedsHere)));
  ends.bind(1, new_row);
  const bool ended = ends.step();
  ends = Statement();
  if (ended) end_hold(conn, new_row);
}

uint64_t settle_holds(Connection& conn, bool no_peers) {
  const std::vector<int64_t> ending = column_ints(conn.prepare(
      no_peers ? "SELECT successor_id FROM held_files"
               : fmt::format("SELECT h.successor_id FROM held_files h WHERE {}",
                             fmt::format(kHoldEnds, kChunkNeedsHere))));
  if (!ending.empty()) {
    sqlite::Transaction tx(conn);
    for (int64_t successor : ending) end_hold(conn, successor);
    tx.commit();
  }
  Statement left = conn.prepare("SELECT count(*) FROM held_files");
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
      "DELETE FROM held_shards; DELETE FROM held_chunks; DELETE FROM held_files;");
  // The cut is no release: a node recovered from this copy must not take the
  // successors' copies for copies to give back. The notes written before
  // stay (those of the versions put back are struck by the triggers).
  conn.execute("DELETE FROM released WHERE id > ?1", {cut_from});
  tx.commit();
  return successors.size();
}

bool restored_names_unrebuildable(Connection& conn) {
  if (location_phase(conn) == LocationPhase::None) return false;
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
