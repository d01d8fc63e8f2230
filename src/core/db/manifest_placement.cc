// Chunks whose shards are placed again. Triggers note a chunk when one of
// its rows turns `lost`, or when a row held `local` takes this node past the
// chunk's parity count; the maintenance pass reads the notes that are due,
// places the shards and settles the notes. A note lives in the manifest, so
// a restart in between loses none.
#include <algorithm>

#include "core/db/manifest.h"
#include "core/db/bookkeeping.h"
#include "core/db/manifest_internal.h"
#include "core/db/shard_location.h"

namespace morvane::core {

using manifest_detail::guarded;
using sqlite::Statement;

namespace {

// Whether the chunk of NEW's shard row holds more shards here than one
// machine may. Here and below "+peer_id" keeps the engine on the chunk's
// index: by the holder's it would walk every row held here (or lost) for
// each chunk. The holder of a row is its row in shard_holders
// (core/db/shard_rows.h), which a move updates.
#define MORVANE_NEW_CHUNK "(SELECT chunk_id FROM shard_rows WHERE id = NEW.shard)"
#define MORVANE_HOLDER(row) "(SELECT address FROM holders WHERE id = " row ".holder)"
#define MORVANE_LOCAL_OVER_CAP                                                                   \
  "(SELECT COUNT(*) FROM shards WHERE chunk_id = " MORVANE_NEW_CHUNK " AND +peer_id = 'local') > " \
  "(SELECT MAX(1, parity_shards) FROM chunks WHERE chunk_id = " MORVANE_NEW_CHUNK " LIMIT 1)"

// A note is kept by the chunk's lowest row id in `chunks` (a few bytes a
// note, not the chunk id's 64 digits twice): a recovery notes every chunk
// with a shard that was kept on the lost machine, tens of thousands at once,
// and every page the notes take is sent to every peer with the next
// snapshot. The view `placement_due` names each note's chunk by its id and
// takes writes through triggers. When the row a note is kept by goes and
// others of the chunk stay, the note moves to the lowest of them; with the
// chunk's last row it goes.
constexpr std::string_view kPlacementTables = R"(
CREATE TABLE IF NOT EXISTS placement_notes (
    chunk INTEGER PRIMARY KEY,
    attempts INTEGER NOT NULL DEFAULT 0,
    next_try INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_placement_notes_next ON placement_notes(next_try);
)";

#define MORVANE_NOTE_OF(chunk_id) "(SELECT min(id) FROM chunks WHERE chunk_id = " chunk_id ")"
#define MORVANE_NOTE_NEW_CHUNK                                                                           \
  "INSERT OR IGNORE INTO placement_notes (chunk) SELECT min(id) FROM chunks WHERE chunk_id = " MORVANE_NEW_CHUNK \
  " HAVING min(id) IS NOT NULL;"

constexpr std::string_view kPlacementSchema = R"(
CREATE VIEW IF NOT EXISTS placement_due AS
SELECT c.chunk_id AS chunk_id, n.attempts AS attempts, n.next_try AS next_try, n.chunk AS note
FROM placement_notes n JOIN chunks c ON c.id = n.chunk;
CREATE TRIGGER IF NOT EXISTS placement_due_insert INSTEAD OF INSERT ON placement_due
BEGIN
  INSERT INTO placement_notes (chunk, attempts, next_try)
    SELECT min(id), coalesce(NEW.attempts, 0), coalesce(NEW.next_try, 0) FROM chunks WHERE chunk_id = NEW.chunk_id
    HAVING min(id) IS NOT NULL;
END;
CREATE TRIGGER IF NOT EXISTS placement_due_update INSTEAD OF UPDATE ON placement_due
BEGIN
  UPDATE placement_notes SET attempts = NEW.attempts, next_try = NEW.next_try WHERE chunk = OLD.note;
END;
CREATE TRIGGER IF NOT EXISTS placement_due_delete INSTEAD OF DELETE ON placement_due
BEGIN
  DELETE FROM placement_notes WHERE chunk = OLD.note;
END;
CREATE TRIGGER IF NOT EXISTS due_on_lost AFTER UPDATE OF holder ON shard_holders
WHEN )" MORVANE_HOLDER("NEW") R"( = 'lost' AND )" MORVANE_HOLDER("OLD") R"( <> 'lost'
BEGIN
  )" MORVANE_NOTE_NEW_CHUNK R"(
  UPDATE placement_notes SET next_try = 0, attempts = 0 WHERE chunk = )" MORVANE_NOTE_OF(MORVANE_NEW_CHUNK) R"(;
END;
CREATE TRIGGER IF NOT EXISTS due_on_local_update AFTER UPDATE OF holder ON shard_holders
WHEN )" MORVANE_HOLDER("NEW") R"( = 'local' AND )" MORVANE_HOLDER("OLD") R"( <> 'local' AND )" MORVANE_LOCAL_OVER_CAP R"(
BEGIN
  )" MORVANE_NOTE_NEW_CHUNK R"(
END;
CREATE TRIGGER IF NOT EXISTS due_on_insert AFTER INSERT ON shard_holders
WHEN )" MORVANE_HOLDER("NEW") R"( = 'lost' OR ()" MORVANE_HOLDER("NEW") R"( = 'local' AND )" MORVANE_LOCAL_OVER_CAP R"()
BEGIN
  )" MORVANE_NOTE_NEW_CHUNK R"(
END;
CREATE TRIGGER IF NOT EXISTS due_chunk_gone AFTER DELETE ON chunks
BEGIN
  DELETE FROM placement_notes WHERE chunk = OLD.id AND NOT EXISTS (SELECT 1 FROM chunks WHERE chunk_id = OLD.chunk_id);
  UPDATE placement_notes SET chunk = )" MORVANE_NOTE_OF("OLD.chunk_id") R"( WHERE chunk = OLD.id;
END;
)";

#undef MORVANE_NOTE_OF
#undef MORVANE_NOTE_NEW_CHUNK
#undef MORVANE_NEW_CHUNK
#undef MORVANE_HOLDER
#undef MORVANE_LOCAL_OVER_CAP

// Whether the chunk is within the rule: no row lost, no more rows here than
// its parity count. A chunk without rows is gone, and settled too.
constexpr std::string_view kSettled =
    "SELECT NOT EXISTS (SELECT 1 FROM chunks WHERE chunk_id = ?1) OR ("
    "NOT EXISTS (SELECT 1 FROM shards WHERE chunk_id = ?1 AND +peer_id = 'lost') AND "
    "(SELECT COUNT(*) FROM shards WHERE chunk_id = ?1 AND +peer_id = 'local') <= "
    "(SELECT MAX(1, parity_shards) FROM chunks WHERE chunk_id = ?1 LIMIT 1))";

uint64_t count_of(sqlite::Connection& conn, std::string_view sql) {
  Statement q = conn.prepare(sql);
  return q.step() ? static_cast<uint64_t>(q.column_int64(0)) : 0;
}

}  // namespace

namespace manifest_detail {

void create_placement_schema(sqlite::Connection& conn) {
  Statement kind = conn.prepare("SELECT type FROM sqlite_master WHERE name = 'placement_due'");
  const bool earlier = kind.step() && kind.column_text(0) == "table";
  kind = Statement();
  if (!earlier) {
    conn.exec(kPlacementTables);
    conn.exec(kPlacementSchema);
    return;
  }
  // Notes of an earlier build, kept by the chunk id: the same notes, in the
  // same order, kept by their chunk's row (notes of chunks without rows go).
  // One transaction: a crash half way leaves the earlier table whole.
  conn.exec("SAVEPOINT placement_notes;");
  try {
    conn.exec(kPlacementTables);
    conn.exec(
        "INSERT OR IGNORE INTO placement_notes (chunk, attempts, next_try) "
        "SELECT k, attempts, next_try FROM (SELECT (SELECT min(c.id) FROM chunks c WHERE c.chunk_id = p.chunk_id) AS k, "
        "p.attempts, p.next_try FROM placement_due p ORDER BY p.rowid) WHERE k IS NOT NULL;"
        "DROP TRIGGER IF EXISTS due_chunk_gone;"
        "DROP TABLE placement_due;");
    conn.exec(kPlacementSchema);
    conn.exec("RELEASE placement_notes;");
  } catch (const std::exception&) {
    try {
      conn.exec("ROLLBACK TO placement_notes; RELEASE placement_notes;");
    } catch (const std::exception&) {
      // dropped: the failure below is the one reported
    }
    throw;
  }
}

}  // namespace manifest_detail

std::vector<DueChunk> Manifest::placement_due(int64_t now, size_t limit) {
  return guarded([&] {
    // The notes in due order off their index; each one's chunk and file
    // by the chunk id's index (a join let the engine walk every chunk row
    // for each note).
    Statement q = conn_.prepare(
        "SELECT p.chunk_id, "
        "(SELECT f.virtual_path FROM chunks c JOIN files f ON f.id = c.file_id WHERE c.chunk_id = p.chunk_id "
        "LIMIT 1), "
        "(SELECT c.data_shards FROM chunks c WHERE c.chunk_id = p.chunk_id LIMIT 1), "
        "(SELECT c.parity_shards FROM chunks c WHERE c.chunk_id = p.chunk_id LIMIT 1), "
        "EXISTS (SELECT 1 FROM shards s WHERE s.chunk_id = p.chunk_id AND +s.peer_id = 'lost') "
        "FROM placement_due p WHERE p.next_try <= ?1 ORDER BY p.next_try, p.note LIMIT ?2");
    q.bind(1, now).bind(2, static_cast<int64_t>(limit));
    std::vector<DueChunk> out;
    std::vector<std::string> gone;
    while (q.step()) {
      if (q.column_is_null(1)) {
        gone.push_back(q.column_text(0));
        continue;
      }
      out.push_back({q.column_text(0), q.column_text(1), q.column_u32(2), q.column_u32(3), q.column_int64(4) != 0});
    }
    q = Statement();
    bookkeeping(conn_, [&] {
      for (const auto& id : gone) conn_.execute("DELETE FROM placement_due WHERE chunk_id = ?1", {id});
    });
    return out;
  });
}

uint64_t Manifest::settle_placement(const std::vector<std::string>& chunk_ids, int64_t now, int64_t first_delay,
                                    int64_t max_delay) {
  // Whether a chunk is due again tells no recovery anything (a restored
  // node works it out again): bookkeeping.
  return guarded([&] { return bookkeeping(conn_, [&] {
    sqlite::Transaction tx(conn_);
    Statement settled = conn_.prepare(kSettled);
    uint64_t still = 0;
    for (const auto& id : chunk_ids) {
      settled.reset();
      settled.bind(1, id);
      const bool within = settled.step() && settled.column_int64(0) != 0;
      if (within) {
        conn_.execute("DELETE FROM placement_due WHERE chunk_id = ?1", {id});
      } else {
        ++still;
        // Each attempt in vain doubles the wait, up to max_delay.
        conn_.execute("UPDATE placement_due SET attempts = attempts + 1, "
                      "next_try = ?2 + MIN(?3 << MIN(attempts, 30), ?4) WHERE chunk_id = ?1",
                      {id, now, first_delay, max_delay});
      }
    }
    settled = Statement();
    tx.commit();
    return still;
  }); });
}

void Manifest::defer_placement(const std::vector<std::string>& chunk_ids, int64_t retry_at) {
  if (chunk_ids.empty()) return;
  guarded([&] {
    bookkeeping(conn_, [&] {
      sqlite::Transaction tx(conn_);
      for (const auto& id : chunk_ids)
        conn_.execute("UPDATE placement_due SET next_try = ?2 WHERE chunk_id = ?1", {id, retry_at});
      tx.commit();
    });
  });
}

void Manifest::hasten_placement() {
  guarded([&] {
    bookkeeping(conn_, [&] { conn_.execute("UPDATE placement_due SET next_try = 0 WHERE next_try > 0"); });
  });
}

uint64_t Manifest::count_placement_due() {
  return guarded([&] { return count_of(conn_, "SELECT COUNT(*) FROM placement_due"); });
}

uint64_t Manifest::count_files_placed_again() {
  return guarded([&] {
    return count_of(conn_,
                    "SELECT COUNT(DISTINCT c.file_id) FROM chunks c WHERE c.chunk_id IN (SELECT chunk_id FROM placement_due) "
                    // A chunk short of its data count cannot be rebuilt to be placed.
                    "AND (SELECT count(*) FROM shards s WHERE s.chunk_id = c.chunk_id AND s.peer_id <> 'lost') "
                    ">= c.data_shards");
  });
}

uint64_t Manifest::mark_local_shards_lost(const std::vector<std::string>& fragment_ids) {
  if (fragment_ids.empty()) return 0;
  return guarded([&] { return mark_local_lost(conn_, fragment_ids); });
}

}  // namespace morvane::core
