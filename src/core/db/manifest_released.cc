// Copies no record uses any more. Triggers note a cached chunk when the last
// chunk row of its id goes, and a shard when its row goes (the rows of a
// chunk's shards go with the chunk's last row), and strike the note again
// when a row of the same name (and holder) comes back in the same or a later
// transaction: a record rewritten with some of its chunks unchanged (a
// patch) releases only what it dropped. Chunks are named by their content, so
// one that another record still uses keeps its rows and is never noted.
#include "core/db/manifest.h"

#include <charconv>
#include <set>

#include "core/db/bookkeeping.h"
#include "core/db/manifest_internal.h"
#include "core/db/release_rule.h"

namespace morvane::core {

using manifest_detail::guarded;
using sqlite::Statement;

namespace {

// Every note carries the generation of the latest snapshot built when it was
// written (`after_gen`): snapshots up to that one may still name the copy, the
// next and later ones do not. A copy goes only once every listed peer has
// acknowledged a snapshot of a later generation, so that whichever copy of
// the manifest a recovery fetches, it never names a copy that is gone.
// `bytes` is what the copy takes (a shard: its chunk's share), for the status.
//
// A row stops naming a holder when it is deleted, moved to another holder
// (rebalance, repair, a holder given up as lost) or replaced by a row that
// names another: each is noted, so that nothing a peer's older copy of the
// manifest names is deleted behind its back, by the reclaim or by a prune.
constexpr std::string_view kReleaseSchema = R"(
CREATE TABLE IF NOT EXISTS snapshot_info (id INTEGER PRIMARY KEY CHECK (id = 1),
    generation INTEGER NOT NULL, created_at INTEGER NOT NULL,
    restore_unsettled INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS idx_chunks_chunk_id ON chunks(chunk_id);
CREATE TABLE IF NOT EXISTS released (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    kind INTEGER NOT NULL,
    name TEXT NOT NULL,
    holder TEXT NOT NULL DEFAULT 'local',
    holder_peer_id TEXT,
    attempts INTEGER NOT NULL DEFAULT 0,
    next_try INTEGER NOT NULL DEFAULT 0
);
)";

// After the columns below exist.
constexpr std::string_view kReleaseTriggers = R"(
CREATE INDEX IF NOT EXISTS idx_released_name ON released(name);
CREATE INDEX IF NOT EXISTS idx_released_due ON released(next_try);
CREATE INDEX IF NOT EXISTS idx_released_holder ON released(holder, id);
CREATE INDEX IF NOT EXISTS idx_released_unsized ON released(id) WHERE bytes IS NULL;
DROP TRIGGER IF EXISTS release_chunk;
DROP TRIGGER IF EXISTS release_shard;
DROP TRIGGER IF EXISTS keep_shard;
CREATE TRIGGER IF NOT EXISTS keep_chunk AFTER INSERT ON chunks
BEGIN
  DELETE FROM released WHERE name = NEW.chunk_id AND kind = 0;
END;
)";

// Triggers that strike the note of a shard whose row names its holder again.
// "+holder" keeps the engine on the name's index: by the holder's it walked
// every note of that holder for each row (after a loss, tens of thousands of
// notes held here for each shard rebuilt and kept here).
struct RenewedTrigger {
  const char* name;
  std::string_view sql;  // as the schema table keeps it
};
//
// The holder of a shard row is its row in shard_holders (core/db/shard_rows.h):
// a row leaves with its shard_rows row (noted before it goes, while its
// holder is still there to read), and moves by an update of its holder.
// A row kept here turns lost only when its file is gone from this disk
// (shard_location's mark_local_lost, after a restore): there is no copy to
// give back, and a note of each would grow the manifest by one row per
// shard this node kept, all sent to every peer with the next snapshot.
constexpr RenewedTrigger kRenewedTriggers[] = {
    {"note_released_chunk", R"(CREATE TRIGGER note_released_chunk AFTER DELETE ON chunks
WHEN NOT EXISTS (SELECT 1 FROM chunks WHERE chunk_id = OLD.chunk_id)
BEGIN
  INSERT INTO released (kind, name, after_gen, bytes)
    SELECT 0, OLD.chunk_id, (SELECT coalesce(max(generation), 0) FROM snapshot_info), OLD.ciphertext_size
    WHERE NOT EXISTS (SELECT 1 FROM released WHERE name = OLD.chunk_id AND kind = 0);
  DELETE FROM shard_rows WHERE chunk_id = OLD.chunk_id;
  UPDATE released SET bytes = (OLD.ciphertext_size + max(OLD.data_shards, 1) - 1) / max(OLD.data_shards, 1)
    WHERE bytes IS NULL AND kind = 1 AND name > OLD.chunk_id || '_' AND name < OLD.chunk_id || '`';
END)"},
    {"note_released_shard", R"(CREATE TRIGGER note_released_shard BEFORE DELETE ON shard_rows
BEGIN
  INSERT INTO released (kind, name, holder, holder_peer_id, after_gen, bytes)
    SELECT 1, OLD.fragment_id, h.address, h.peer_id,
           (SELECT coalesce(max(generation), 0) FROM snapshot_info),
           (SELECT (c.ciphertext_size + max(c.data_shards, 1) - 1) / max(c.data_shards, 1)
              FROM chunks c WHERE c.chunk_id = OLD.chunk_id LIMIT 1)
    FROM shard_holders sh JOIN holders h ON h.id = sh.holder WHERE sh.shard = OLD.id AND h.address <> 'lost';
END)"},
    {"note_moved_shard", R"(CREATE TRIGGER note_moved_shard AFTER UPDATE OF holder ON shard_holders
WHEN (SELECT address FROM holders WHERE id = OLD.holder) IS NOT (SELECT address FROM holders WHERE id = NEW.holder)
BEGIN
  INSERT INTO released (kind, name, holder, holder_peer_id, after_gen, bytes)
    SELECT 1, r.fragment_id, h.address, h.peer_id,
           (SELECT coalesce(max(generation), 0) FROM snapshot_info),
           coalesce((SELECT (c.ciphertext_size + max(c.data_shards, 1) - 1) / max(c.data_shards, 1)
                       FROM chunks c WHERE c.chunk_id = r.chunk_id LIMIT 1), 0)
    FROM shard_rows r, holders h WHERE r.id = NEW.shard AND h.id = OLD.holder AND h.address <> 'lost'
      AND NOT (h.address = 'local' AND (SELECT address FROM holders WHERE id = NEW.holder) = 'lost');
  DELETE FROM released WHERE name = (SELECT fragment_id FROM shard_rows WHERE id = NEW.shard) AND kind = 1
    AND +holder = (SELECT address FROM holders WHERE id = NEW.holder);
END)"},
    {"keep_noted_shard", R"(CREATE TRIGGER keep_noted_shard AFTER INSERT ON shard_holders
BEGIN
  DELETE FROM released WHERE name = (SELECT fragment_id FROM shard_rows WHERE id = NEW.shard) AND kind = 1
    AND +holder = (SELECT address FROM holders WHERE id = NEW.holder);
END)"},
};

// Makes the trigger anew when the database keeps another text for it (an
// older build's): CREATE ... IF NOT EXISTS would keep that one. A database
// that has it as it is gets no write.
void renew_trigger(sqlite::Connection& conn, const RenewedTrigger& t) {
  Statement q = conn.prepare("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?1");
  q.bind(1, t.name);
  const bool same = q.step() && q.column_text(0) == t.sql;
  q = Statement();
  if (same) return;
  // One transaction (a savepoint, inside the caller's when there is one):
  // a crash between the two must not leave the table without its trigger.
  conn.exec("SAVEPOINT renew_trigger;");
  try {
    conn.exec(std::string("DROP TRIGGER IF EXISTS ") + t.name + ";");
    conn.exec(std::string(t.sql) + ";");
    conn.exec("RELEASE renew_trigger;");
  } catch (const std::exception&) {
    try {
      conn.exec("ROLLBACK TO renew_trigger; RELEASE renew_trigger;");
    } catch (const std::exception&) {
      // dropped: the failure below is the one reported; the engine undoes
      // the open savepoint when the connection closes
    }
    throw;
  }
}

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

bool has_column(sqlite::Connection& c, const char* table, const char* column) {
  Statement s = c.prepare("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2");
  s.bind(1, table).bind(2, column);
  return s.step();
}

}  // namespace

namespace manifest_detail {

void create_release_schema(sqlite::Connection& conn) {
  Statement probe = conn.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'released'");
  const bool had = probe.step();
  probe = Statement();
  conn.exec(kReleaseSchema);
  // Notes of an earlier build carry no generation: 0 lets them go once every
  // peer has acknowledged a snapshot of this run, all of which are later.
  if (!has_column(conn, "released", "after_gen"))
    conn.exec("ALTER TABLE released ADD COLUMN after_gen INTEGER NOT NULL DEFAULT 0;");
  if (!has_column(conn, "released", "bytes"))
    conn.exec("ALTER TABLE released ADD COLUMN bytes INTEGER;");
  conn.exec(kReleaseTriggers);
  for (const auto& t : kRenewedTriggers) renew_trigger(conn, t);
  release_rule::create_schema(conn);
  // A store from before the notes: shard rows an older removal left without
  // their chunk are released now, once.
  if (!had) conn.exec("DELETE FROM shards WHERE chunk_id NOT IN (SELECT chunk_id FROM chunks);");
}

}  // namespace manifest_detail

std::vector<ReleasedCopy> Manifest::list_released_here(size_t limit, const release_rule::Outside& outside,
                                                      int64_t after_note) {
  return guarded([&] {
    // Only what no row names again: the triggers strike such notes, this
    // keeps a note written by an older build from costing a used copy. Held
    // copies are passed over here, not after: a batch of them would stop
    // the rest.
    sqlite::Transaction tx(conn_);
    release_rule::ask(conn_, outside);
    Statement q = conn_.prepare(
        "SELECT r.id, r.kind, r.name, r.holder, r.holder_peer_id, r.attempts FROM released r "
        "WHERE r.id > ?2 AND r.holder = 'local' AND CASE r.kind "
        "WHEN 0 THEN NOT EXISTS (SELECT 1 FROM chunks c WHERE c.chunk_id = r.name) "
        "ELSE NOT EXISTS (SELECT 1 FROM shards s WHERE s.fragment_id = r.name AND s.peer_id = 'local') END "
        "AND " + release_rule::copy_may_go_sql() + " ORDER BY r.id LIMIT ?1");
    q.bind(1, static_cast<int64_t>(limit)).bind(2, after_note);
    release_rule::bind_outside(q, outside);
    std::vector<ReleasedCopy> out;
    while (q.step()) out.push_back(read_copy(q));
    q = Statement();
    tx.commit();
    return out;
  });
}

int64_t Manifest::last_released_note() {
  return guarded([&] {
    Statement q = conn_.prepare("SELECT coalesce(max(id), 0) FROM released");
    return q.step() ? q.column_int64(0) : 0;
  });
}

std::vector<ReleasedCopy> Manifest::take_released_remote(int64_t now, int64_t lease_until, size_t limit,
                                                         const release_rule::Outside& outside) {
  return guarded([&] {
    sqlite::Transaction tx(conn_);
    if (!release_rule::ask(conn_, outside).deletes_at_holders()) {
      tx.commit();
      return std::vector<ReleasedCopy>{};
    }
    Statement q = conn_.prepare(
        "SELECT r.id, r.kind, r.name, r.holder, r.holder_peer_id, r.attempts FROM released r "
        "WHERE r.next_try <= ?1 AND r.holder <> 'local' AND r.kind = 1 AND " + release_rule::copy_may_go_sql() +
        " AND NOT EXISTS (SELECT 1 FROM shards s WHERE s.fragment_id = r.name AND s.peer_id = r.holder) "
        "ORDER BY r.next_try, r.id LIMIT ?2");
    q.bind(1, now).bind(2, static_cast<int64_t>(limit));
    release_rule::bind_outside(q, outside);
    std::vector<ReleasedCopy> out;
    while (q.step()) out.push_back(read_copy(q));
    q = Statement();
    bookkeeping(conn_, [&] {
      for (const auto& c : out) conn_.execute("UPDATE released SET next_try = ?1 WHERE id = ?2", {lease_until, c.id});
    });
    tx.commit();
    return out;
  });
}

void Manifest::forget_released(const std::vector<int64_t>& ids) {
  if (ids.empty()) return;
  guarded([&] {
    bookkeeping(conn_, [&] {
      sqlite::Transaction tx(conn_);
      for (int64_t id : ids) conn_.execute("DELETE FROM released WHERE id = ?1", {id});
      tx.commit();
    });
  });
}

void Manifest::retry_released(int64_t id, uint32_t attempts, int64_t next_try) {
  guarded([&] {
    bookkeeping(conn_, [&] {
      conn_.execute("UPDATE released SET attempts = ?1, next_try = ?2 WHERE id = ?3",
                    {static_cast<int64_t>(attempts), next_try, id});
    });
  });
}

std::vector<ShardRecord> Manifest::known_copies(const std::vector<std::string>& chunk_ids) {
  return guarded([&] {
    // A shard's id is its chunk's, '_' and its index: the ids of one chunk's
    // shards lie between "<chunk>_" and "<chunk>`" ('`' follows '_').
    sqlite::CachedUse q(conn_,
        "SELECT fragment_id, shard_index, peer_id, crypto_peer_id FROM shards WHERE chunk_id = ?1 "
        "UNION SELECT name, -1, holder, holder_peer_id FROM released "
        "WHERE kind = 1 AND name > ?1 || '_' AND name < ?1 || '`' "
        "UNION SELECT fragment_id, shard_index, peer_id, crypto_peer_id FROM held_shards "
        "WHERE fragment_id > ?1 || '_' AND fragment_id < ?1 || '`'");
    std::vector<ShardRecord> out;
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& chunk : chunk_ids) {
      q->reset();
      q->bind(1, chunk);
      while (q->step()) {
        ShardRecord s;
        s.fragment_id = q->column_text(0);
        s.chunk_id = chunk;
        s.peer_id = q->column_text(2);
        s.crypto_peer_id = q->column_optional_text(3);
        if (s.peer_id == kHolderLost || !seen.emplace(s.fragment_id, s.peer_id).second) continue;
        int64_t index = q->column_int64(1);
        if (index < 0) {
          // A note keeps the id only: its index is what follows the '_'.
          const std::string_view tail = std::string_view(s.fragment_id).substr(chunk.size() + 1);
          const auto [end, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), index);
          if (ec != std::errc() || end != tail.data() + tail.size() || index > 255) continue;
        }
        s.shard_index = static_cast<uint8_t>(index);
        out.push_back(std::move(s));
      }
    }
    return out;
  });
}

KeptAtHolders Manifest::list_held_released_remote(const release_rule::Outside& outside) {
  return guarded([&] {
    sqlite::Transaction tx(conn_);
    KeptAtHolders out;
    out.answer = release_rule::ask(conn_, outside);
    if (!out.answer.prunes()) {
      tx.commit();
      return out;
    }
    Statement q = conn_.prepare(
        "SELECT r.name, r.holder FROM released r WHERE r.kind = 1 AND r.holder NOT IN ('local', 'lost') AND (?1 OR NOT " +
        release_rule::copy_may_go_sql() + ") UNION SELECT fragment_id, peer_id FROM held_shards "
        "WHERE peer_id NOT IN ('local', 'lost')");
    q.bind(1, int64_t{out.answer.keeps_noted_at_holders() ? 1 : 0});
    release_rule::bind_outside(q, outside);
    while (q.step()) out.copies.emplace_back(q.column_text(0), q.column_text(1));
    q = Statement();
    tx.commit();
    return out;
  });
}

PendingRemovals Manifest::pending_removals(const std::function<bool(std::string_view chunk_id)>& cached) {
  return guarded([&] {
    Statement q = conn_.prepare("SELECT count(*), coalesce(sum(bytes), 0) FROM released WHERE kind <> 0");
    q.step();
    PendingRemovals out{q.column_count(0), q.column_count(1)};
    q = conn_.prepare("SELECT name, coalesce(bytes, 0) FROM released WHERE kind = 0");
    while (q.step()) {
      if (!cached(q.column_text(0))) continue;
      ++out.copies;
      out.bytes += q.column_count(1);
    }
    return out;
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
