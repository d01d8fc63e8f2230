/*
 * Stores shard rows split in three: the shard itself, the distinct (address, peer id) pairs, and
 * one link from shard to pair. A view named `shards` joins them back, and its triggers turn writes
 * to the view into writes to the tables. Schema setup creates that layout, or first converts a
 * plain `shards` table under a savepoint, keeping the row ids. The functions at the end skip the
 * view: they find or add a pair, repoint one shard, and page through the shard ids at an address.
 */
#include "core/db/shard_rows.h"

#include <algorithm>
#include <string>

#include "core/db/manifest_internal.h"
#include "core/db/sqlite.h"

namespace morvane::core {

using sqlite::Connection;
using sqlite::Statement;

namespace {

// The index on holders is not UNIQUE, so the schema itself does not stop two rows for one pair;
// lookups by pair therefore take the lowest id. A shard has at most one holder, since `shard` is
// the primary key of shard_holders.
constexpr std::string_view kTables = R"(
CREATE TABLE IF NOT EXISTS shard_rows (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    fragment_id TEXT NOT NULL UNIQUE,
    chunk_id TEXT NOT NULL,
    shard_index INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_shard_rows_chunk ON shard_rows(chunk_id);
CREATE TABLE IF NOT EXISTS holders (
    id INTEGER PRIMARY KEY,
    address TEXT NOT NULL,
    peer_id TEXT
);
CREATE INDEX IF NOT EXISTS idx_holders_address ON holders(address, peer_id);
CREATE TABLE IF NOT EXISTS shard_holders (
    shard INTEGER PRIMARY KEY REFERENCES shard_rows(id) ON DELETE CASCADE,
    holder INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_shard_holders_holder ON shard_holders(holder);
)";

// The holder id of (NEW.peer_id, NEW.crypto_peer_id), once the row is there.
#define MORVANE_NEW_HOLDER \
  "(SELECT id FROM holders WHERE address = NEW.peer_id AND peer_id IS NEW.crypto_peer_id ORDER BY id LIMIT 1)"
// `IS` matches NULL with NULL. With `=`, a pair without a peer id would never be found and each
// write would add another holders row.
#define MORVANE_ADD_NEW_HOLDER                                                  \
  "INSERT INTO holders (address, peer_id) SELECT NEW.peer_id, NEW.crypto_peer_id " \
  "WHERE NOT EXISTS (SELECT 1 FROM holders WHERE address = NEW.peer_id AND peer_id IS NEW.crypto_peer_id);"

// The rows as statements read them, and writes to them taken to the tables.
// An update writes the wide row only when its name, chunk or index changes.
// (A replacing insert through the view drops the replaced row's holder by
// the foreign key; the manifest's own writers replace rows in the tables.)
constexpr std::string_view kView =
    "CREATE VIEW IF NOT EXISTS shards AS "
    "SELECT r.id AS id, r.fragment_id AS fragment_id, r.chunk_id AS chunk_id, r.shard_index AS shard_index, "
    "h.address AS peer_id, h.peer_id AS crypto_peer_id "
    "FROM shard_rows r JOIN shard_holders sh ON sh.shard = r.id JOIN holders h ON h.id = sh.holder;\n"
    "CREATE TRIGGER IF NOT EXISTS shards_insert INSTEAD OF INSERT ON shards\n"
    "BEGIN\n"
    "  " MORVANE_ADD_NEW_HOLDER "\n"
    "  INSERT INTO shard_rows (id, fragment_id, chunk_id, shard_index)"
    " VALUES (NEW.id, NEW.fragment_id, NEW.chunk_id, NEW.shard_index);\n"
    "  INSERT INTO shard_holders (shard, holder)"
    " VALUES ((SELECT id FROM shard_rows WHERE fragment_id = NEW.fragment_id), " MORVANE_NEW_HOLDER ");\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS shards_update INSTEAD OF UPDATE ON shards\n"
    "BEGIN\n"
    "  UPDATE shard_rows SET fragment_id = NEW.fragment_id, chunk_id = NEW.chunk_id, shard_index = NEW.shard_index"
    " WHERE id = OLD.id AND (fragment_id IS NOT NEW.fragment_id OR chunk_id IS NOT NEW.chunk_id"
    " OR shard_index IS NOT NEW.shard_index);\n"
    "  " MORVANE_ADD_NEW_HOLDER "\n"
    "  UPDATE shard_holders SET holder = " MORVANE_NEW_HOLDER
    " WHERE shard = OLD.id AND holder IS NOT " MORVANE_NEW_HOLDER ";\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS shards_delete INSTEAD OF DELETE ON shards\n"
    "BEGIN\n"
    "  DELETE FROM shard_rows WHERE id = OLD.id;\n"
    "END;\n"
    // A connection without foreign keys still drops the holder with its row.
    "CREATE TRIGGER IF NOT EXISTS shard_row_gone AFTER DELETE ON shard_rows\n"
    "BEGIN\n"
    "  DELETE FROM shard_holders WHERE shard = OLD.id;\n"
    "END;\n";

#undef MORVANE_NEW_HOLDER
#undef MORVANE_ADD_NEW_HOLDER

// Tells a plain table from the view of the same name; nothing when the schema has no such name.
std::optional<std::string> object_type(Connection& c, std::string_view name) {
  Statement q = c.prepare("SELECT type FROM sqlite_master WHERE name = ?1");
  q.bind(1, name);
  if (!q.step()) return std::nullopt;
  return q.column_text(0);
}

bool has_column(Connection& c, const char* table, const char* column) {
  Statement s = c.prepare("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2");
  s.bind(1, table).bind(2, column);
  return s.step();
}

// The rows of a `shards` table moved into the split tables, under their ids.
void convert_table(Connection& c) {
  // The copy below reads crypto_peer_id, so a table without it gets the column first, filled with
  // NULL.
  if (!has_column(c, "shards", "crypto_peer_id")) c.exec("ALTER TABLE shards ADD COLUMN crypto_peer_id TEXT;");
  c.exec(kTables);
  // Holders must be in place before the links, which look them up. Shards at (A, NULL), (A, NULL)
  // and (A, x) give two holders rows, as DISTINCT counts NULLs as equal.
  c.exec(
      "INSERT INTO shard_rows (id, fragment_id, chunk_id, shard_index) "
      "SELECT id, fragment_id, chunk_id, shard_index FROM shards ORDER BY id;"
      "INSERT INTO holders (address, peer_id) SELECT DISTINCT peer_id, crypto_peer_id FROM shards;"
      "INSERT INTO shard_holders (shard, holder) SELECT s.id, (SELECT h.id FROM holders h "
      "WHERE h.address = s.peer_id AND h.peer_id IS s.crypto_peer_id ORDER BY h.id LIMIT 1) FROM shards s ORDER BY s.id;");
  // Ids are never given twice, those of rows removed before included.
  Statement seq = c.prepare("SELECT seq FROM sqlite_sequence WHERE name = 'shards'");
  // Read before the drop, because SQLite removes a table's sqlite_sequence row along with the
  // table.
  const std::optional<int64_t> last = seq.step() ? std::optional<int64_t>(seq.column_int64(0)) : std::nullopt;
  // Ends the read first: SQLite refuses to drop a table while a statement is still open on a row.
  seq = Statement();
  // Frees the name `shards` for the view, which the caller creates next.
  c.exec("DROP TABLE shards;");
  if (last) {
    // If ids reached 7 but rows 6 and 7 were removed, the copy leaves the sequence at 5; max(5, 7)
    // makes the next id 8 rather than 6.
    c.execute("UPDATE sqlite_sequence SET seq = max(seq, ?1) WHERE name = 'shard_rows'", {*last});
    // Covers a sequence that has no row yet, where the update above changes nothing.
    c.execute(
        "INSERT INTO sqlite_sequence (name, seq) SELECT 'shard_rows', ?1 "
        "WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'shard_rows')",
        {*last});
  }
}

}  // namespace

namespace manifest_detail {

// Can run on every open: after a conversion `shards` is a view, so the first branch is taken and
// IF NOT EXISTS leaves what is there.
void create_shard_schema(Connection& conn) {
  if (object_type(conn, "shards") != "table") {
    conn.exec(kTables);
    conn.exec(kView);
    return;
  }
  // One transaction (a savepoint, inside the caller's when there is one): a
  // crash half way leaves the earlier layout whole.
  conn.exec("SAVEPOINT shard_layout;");
  try {
    convert_table(conn);
    conn.exec(kView);
    conn.exec("RELEASE shard_layout;");
  } catch (const std::exception&) {
    try {
      // ROLLBACK TO undoes the changes but keeps the savepoint open; RELEASE then removes it,
      // leaving a caller's transaction as it was.
      conn.exec("ROLLBACK TO shard_layout; RELEASE shard_layout;");
    } catch (const std::exception&) {
      // dropped: the failure below is the one reported
    }
    throw;
  }
}

}  // namespace manifest_detail

namespace shard_rows {

// Returns the id of the pair's holders row, adding the row if needed. No peer id is stored as
// NULL, which is a different holder from the same address with an id.
int64_t holder_ref(Connection& conn, std::string_view address, std::optional<std::string_view> peer_id) {
  const sqlite::Value id = peer_id ? sqlite::Value(std::string(*peer_id)) : sqlite::Value(nullptr);
  {
    sqlite::CachedUse q(conn, "SELECT id FROM holders WHERE address = ?1 AND peer_id IS ?2 ORDER BY id LIMIT 1");
    q->bind(1, address).bind(2, id);
    if (q->step()) return q->column_int64(0);
  }
  conn.execute("INSERT INTO holders (address, peer_id) VALUES (?1, ?2)", {std::string(address), id});
  return conn.last_insert_rowid();
}

// Returns whether the fragment is known, not whether its holder changed. An unknown fragment
// returns before holder_ref, so it leaves no new holders row behind.
bool set_holder(Connection& conn, std::string_view fragment_id, std::string_view address,
                std::optional<std::string_view> peer_id) {
  int64_t shard = 0;
  {
    sqlite::CachedUse q(conn, "SELECT id FROM shard_rows WHERE fragment_id = ?1");
    q->bind(1, fragment_id);
    if (!q->step()) return false;
    shard = q->column_int64(0);
  }
  const int64_t holder = holder_ref(conn, address, peer_id);
  // Setting the holder a shard already has matches no row and writes nothing.
  sqlite::CachedUse u(conn, "UPDATE shard_holders SET holder = ?1 WHERE shard = ?2 AND holder IS NOT ?1");
  u->bind(1, holder).bind(2, shard);
  u->run();
  return true;
}

// Shard ids at `address` under whatever peer id, ascending, above `after` and up to `up_to`
// inclusive. Passing the last id returned as the next `after` continues without gaps or repeats.
std::vector<int64_t> rows_at(Connection& conn, std::string_view address, int64_t after, int64_t up_to,
                             size_t limit) {
  std::vector<int64_t> refs;
  {
    sqlite::CachedUse q(conn, "SELECT id FROM holders WHERE address = ?1");
    q->bind(1, address);
    while (q->step()) refs.push_back(q->column_int64(0));
  }
  std::vector<int64_t> out;
  if (limit == 0) return out;
  sqlite::CachedUse q(conn,
                      "SELECT shard FROM shard_holders WHERE holder = ?1 AND shard > ?2 AND shard <= ?3 "
                      "ORDER BY shard LIMIT ?4");
  // Each holder gets the full limit, since the lowest ids may all be under one of them. With limit
  // 2, holders having {2, 5, 9} and {3, 4} yield 2, 5, 3, 4, which is sorted and cut to 2, 3; the
  // next page, after 3, gives 4, 5.
  for (const int64_t ref : refs) {
    q->reset();
    q->bind(1, ref).bind(2, after).bind(3, up_to).bind(4, static_cast<int64_t>(limit));
    while (q->step()) out.push_back(q->column_int64(0));
  }
  std::sort(out.begin(), out.end());
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace shard_rows
}  // namespace morvane::core
