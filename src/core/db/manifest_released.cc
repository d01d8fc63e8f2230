// Copies no record uses any more. Triggers note a cached chunk when the last
// chunk row of its id goes, and a shard when its row goes (the rows of a
// chunk's shards go with the chunk's last row), and strike the note again
// when a row of the same name (and holder) comes back in the same or a later
// transaction: a record rewritten with some of its chunks unchanged (a
// patch) releases only what it dropped. Chunks are named by their content, so
// one that another record still uses keeps its rows and is never noted.
#include "core/db/manifest.h"
#include "core/db/manifest_internal.h"

namespace morvane::core {

using manifest_detail::guarded;
using sqlite::Statement;

namespace {

constexpr std::string_view kReleaseSchema = R"(
CREATE INDEX IF NOT EXISTS idx_chunks_chunk_id ON chunks(chunk_id);
CREATE INDEX IF NOT EXISTS idx_shards_peer ON shards(peer_id);
CREATE TABLE IF NOT EXISTS released (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    kind INTEGER NOT NULL,
    name TEXT NOT NULL,
    holder TEXT NOT NULL DEFAULT 'local',
    holder_peer_id TEXT,
    attempts INTEGER NOT NULL DEFAULT 0,
    next_try INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_released_name ON released(name);
CREATE INDEX IF NOT EXISTS idx_released_due ON released(next_try);
CREATE INDEX IF NOT EXISTS idx_released_holder ON released(holder, id);
CREATE TRIGGER IF NOT EXISTS release_chunk AFTER DELETE ON chunks
WHEN NOT EXISTS (SELECT 1 FROM chunks WHERE chunk_id = OLD.chunk_id)
BEGIN
  INSERT INTO released (kind, name) SELECT 0, OLD.chunk_id
    WHERE NOT EXISTS (SELECT 1 FROM released WHERE name = OLD.chunk_id AND kind = 0);
  DELETE FROM shards WHERE chunk_id = OLD.chunk_id;
END;
CREATE TRIGGER IF NOT EXISTS release_shard AFTER DELETE ON shards
WHEN OLD.peer_id <> 'lost'
BEGIN
  INSERT INTO released (kind, name, holder, holder_peer_id)
    VALUES (1, OLD.fragment_id, OLD.peer_id, OLD.crypto_peer_id);
END;
CREATE TRIGGER IF NOT EXISTS keep_chunk AFTER INSERT ON chunks
BEGIN
  DELETE FROM released WHERE name = NEW.chunk_id AND kind = 0;
END;
CREATE TRIGGER IF NOT EXISTS keep_shard AFTER INSERT ON shards
BEGIN
  DELETE FROM released WHERE name = NEW.fragment_id AND kind = 1 AND holder = NEW.peer_id;
END;
)";

constexpr int64_t kChunk = 0;

ReleasedCopy read_copy(Statement& q) {
  ReleasedCopy c;
  c.id = q.column_int64(0);
  c.chunk = q.column_int64(1) == kChunk;
  c.name = q.column_text(2);
  c.holder = q.column_text(3);
  c.holder_peer_id = q.column_optional_text(4);
  c.attempts = q.column_u32(5);
  return c;
}

}  // namespace

namespace manifest_detail {

void create_release_schema(sqlite::Connection& conn) {
  Statement probe = conn.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'released'");
  const bool had = probe.step();
  probe = Statement();
  conn.exec(kReleaseSchema);
  // A store from before the notes: shard rows an older removal left without
  // their chunk are released now, once.
  if (!had) conn.exec("DELETE FROM shards WHERE chunk_id NOT IN (SELECT chunk_id FROM chunks);");
}

}  // namespace manifest_detail

std::vector<ReleasedCopy> Manifest::list_released_here(size_t limit) {
  return guarded([&] {
    // Only what no row names again: the triggers strike such notes, this
    // keeps a note written by an older build from costing a used copy.
    Statement q = conn_.prepare(
        "SELECT r.id, r.kind, r.name, r.holder, r.holder_peer_id, r.attempts FROM released r "
        "WHERE r.holder = 'local' AND CASE r.kind "
        "WHEN 0 THEN NOT EXISTS (SELECT 1 FROM chunks c WHERE c.chunk_id = r.name) "
        "ELSE NOT EXISTS (SELECT 1 FROM shards s WHERE s.fragment_id = r.name AND s.peer_id = 'local') END "
        "ORDER BY r.id LIMIT ?1");
    q.bind(1, static_cast<int64_t>(limit));
    std::vector<ReleasedCopy> out;
    while (q.step()) out.push_back(read_copy(q));
    return out;
  });
}

std::vector<ReleasedCopy> Manifest::take_released_remote(int64_t now, int64_t lease_until, size_t limit) {
  return guarded([&] {
    sqlite::Transaction tx(conn_);
    Statement q = conn_.prepare(
        "SELECT r.id, r.kind, r.name, r.holder, r.holder_peer_id, r.attempts FROM released r "
        "WHERE r.next_try <= ?1 AND r.holder <> 'local' AND r.kind = 1 "
        "AND NOT EXISTS (SELECT 1 FROM shards s WHERE s.fragment_id = r.name AND s.peer_id = r.holder) "
        "ORDER BY r.next_try, r.id LIMIT ?2");
    q.bind(1, now).bind(2, static_cast<int64_t>(limit));
    std::vector<ReleasedCopy> out;
    while (q.step()) out.push_back(read_copy(q));
    q = Statement();
    for (const auto& c : out) conn_.execute("UPDATE released SET next_try = ?1 WHERE id = ?2", {lease_until, c.id});
    tx.commit();
    return out;
  });
}

void Manifest::forget_released(const std::vector<int64_t>& ids) {
  if (ids.empty()) return;
  guarded([&] {
    sqlite::Transaction tx(conn_);
    for (int64_t id : ids) conn_.execute("DELETE FROM released WHERE id = ?1", {id});
    tx.commit();
  });
}

void Manifest::retry_released(int64_t id, uint32_t attempts, int64_t next_try) {
  guarded([&] {
    conn_.execute("UPDATE released SET attempts = ?1, next_try = ?2 WHERE id = ?3",
                  {static_cast<int64_t>(attempts), next_try, id});
  });
}

uint64_t Manifest::count_released() {
  return guarded([&] {
    Statement q = conn_.prepare("SELECT count(*) FROM released");
    q.step();
    return q.column_count(0);
  });
}

}  // namespace morvane::core
