#include "core/db/shard_location.h"

#include <map>

#include "core/db/manifest_snapshot.h"
#include "core/db/release_rule.h"
#include "core/db/shard_rows.h"
#include "core/db/sqlite.h"
#include "core/error.h"

namespace morvane::core {

using sqlite::Connection;
using sqlite::Statement;

namespace {

constexpr std::string_view kSchema = R"(
CREATE TABLE IF NOT EXISTS shard_location (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    phase INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS shard_location_peers (
    addr TEXT PRIMARY KEY,
    blind INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS shard_sightings (
    fragment_id TEXT NOT NULL,
    holder TEXT NOT NULL,
    PRIMARY KEY (fragment_id, holder)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS restore_copy_mark (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    generation INTEGER NOT NULL,
    created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS restore_held_copies (
    addr TEXT PRIMARY KEY,
    generation INTEGER,
    created_at INTEGER,
    newer INTEGER NOT NULL,
    given_up INTEGER NOT NULL DEFAULT 0
);
)";

bool has_table(Connection& conn, std::string_view name) {
  Statement q = conn.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
  q.bind(1, name);
  return q.step();
}

void create_schema(Connection& conn) { conn.exec(kSchema); }

// Heard peers: addr -> blind.
std::vector<std::pair<std::string, bool>> heard_peers(Connection& conn) {
  std::vector<std::pair<std::string, bool>> out;
  if (!has_table(conn, "shard_location_peers")) return out;
  Statement q = conn.prepare("SELECT addr, blind FROM shard_location_peers");
  while (q.step()) out.emplace_back(q.column_text(0), q.column_int64(1) != 0);
  return out;
}

}  // namespace

LocationPhase location_phase(Connection& conn) {
  if (!has_table(conn, "shard_location")) return LocationPhase::None;
  Statement q = conn.prepare("SELECT phase FROM shard_location WHERE id = 1");
  if (!q.step()) return LocationPhase::None;
  const int64_t phase = q.column_int64(0);
  if (phase == 1) return LocationPhase::Unlocated;
  if (phase == 2) return LocationPhase::Locating;
  if (phase == 3) return LocationPhase::Located;
  return LocationPhase::None;
}

namespace {

bool heard_phase(LocationPhase phase) { return phase == LocationPhase::Locating || phase == LocationPhase::Located; }

bool newer_than(const std::optional<CopyMark>& held, const CopyMark& restored) {
  if (!held || held->generation == 0) return false;
  return held->generation > restored.generation ||
         (held->generation == restored.generation && held->created_at > restored.created_at);
}

}  // namespace

std::optional<CopyMark> restored_copy_mark(Connection& conn) {
  if (!heard_phase(location_phase(conn)) || !has_table(conn, "restore_copy_mark")) return std::nullopt;
  Statement q = conn.prepare("SELECT generation, created_at FROM restore_copy_mark WHERE id = 1");
  if (!q.step()) return std::nullopt;
  return CopyMark{static_cast<uint64_t>(q.column_int64(0)), q.column_int64(1)};
}

std::optional<bool> record_held_copy(Connection& conn, std::string_view addr, const std::optional<CopyMark>& held) {
  if (!heard_phase(location_phase(conn))) return std::nullopt;
  auto restored = restored_copy_mark(conn);
  if (!restored) {
    // Located by a build that kept no mark: the manifest's own record is
    // the nearest there is.
    const SnapshotInfo info = read_snapshot_info(conn).value_or(SnapshotInfo{});
    create_schema(conn);
    conn.execute("INSERT OR REPLACE INTO restore_copy_mark (id, generation, created_at) VALUES (1, ?1, ?2)",
                 {static_cast<int64_t>(info.generation), info.created_at});
    restored = CopyMark{info.generation, info.created_at};
  }
  const bool newer = newer_than(held, *restored);
  const sqlite::Value gen = held ? sqlite::Value(static_cast<int64_t>(held->generation)) : sqlite::Value(nullptr);
  const sqlite::Value at = held ? sqlite::Value(held->created_at) : sqlite::Value(nullptr);
  // The same answer keeps its verdict; another one is judged afresh.
  conn.execute(
      "INSERT INTO restore_held_copies (addr, generation, created_at, newer, given_up) VALUES (?1, ?2, ?3, ?4, 0) "
      "ON CONFLICT (addr) DO UPDATE SET given_up = CASE WHEN generation IS excluded.generation "
      "AND created_at IS excluded.created_at THEN given_up ELSE 0 END, generation = excluded.generation, "
      "created_at = excluded.created_at, newer = excluded.newer",
      {std::string(addr), gen, at, int64_t{newer ? 1 : 0}});
  Statement q = conn.prepare("SELECT newer AND NOT given_up FROM restore_held_copies WHERE addr = ?1");
  q.bind(1, addr);
  return q.step() && q.column_int64(0) != 0;
}

std::map<std::string, HeldCopy, std::less<>> held_copies(Connection& conn) {
  std::map<std::string, HeldCopy, std::less<>> out;
  if (!has_table(conn, "restore_held_copies")) return out;
  Statement q = conn.prepare("SELECT addr, generation, created_at, newer, given_up FROM restore_held_copies");
  while (q.step()) {
    HeldCopy c;
    if (!q.column_is_null(1)) c.copy = CopyMark{static_cast<uint64_t>(q.column_int64(1)), q.column_int64(2)};
    c.newer = q.column_int64(3) != 0;
    c.given_up = q.column_int64(4) != 0;
    out.emplace(q.column_text(0), c);
  }
  return out;
}

bool forget_removed_peer(Connection& conn, std::string_view addr) {
  if (!has_table(conn, "restore_held_copies")) return false;
  sqlite::Transaction tx(conn);
  conn.execute("DELETE FROM shard_location_peers WHERE addr = ?1", {std::string(addr)});
  const bool given_up =
      conn.execute("UPDATE restore_held_copies SET given_up = 1 WHERE addr = ?1 AND newer = 1 AND given_up = 0",
                   {std::string(addr)}) > 0;
  tx.commit();
  return given_up;
}

void set_location_phase(Connection& conn, LocationPhase phase) {
  create_schema(conn);
  if (phase == LocationPhase::None) {
    conn.execute("DELETE FROM shard_location");
    return;
  }
  conn.execute("INSERT OR REPLACE INTO shard_location (id, phase) VALUES (1, ?1)",
               {static_cast<int64_t>(phase)});
}

bool begin_locating(Connection& conn) {
  if (location_phase(conn) != LocationPhase::Unlocated) return false;
  // The restored copy's own record: a manifest of a build that kept none is
  // older than any numbered copy.
  const SnapshotInfo restored = read_snapshot_info(conn).value_or(SnapshotInfo{});
  sqlite::Transaction tx(conn);
  create_schema(conn);
  conn.execute("DELETE FROM shard_location_peers");
  conn.execute("DELETE FROM shard_sightings");
  conn.execute("DELETE FROM restore_held_copies");
  conn.execute("INSERT OR REPLACE INTO restore_copy_mark (id, generation, created_at) VALUES (1, ?1, ?2)",
               {static_cast<int64_t>(restored.generation), restored.created_at});
  conn.execute("UPDATE shard_location SET phase = ?1 WHERE id = 1", {static_cast<int64_t>(LocationPhase::Locating)});
  tx.commit();
  return true;
}

LocalShards local_shards_after(Connection& conn, int64_t after_row, size_t limit) {
  // In row order along the holder index: each page starts where the last
  // ended, whatever became of the rows before.
  LocalShards out;
  Statement q = conn.prepare("SELECT fragment_id FROM shard_rows WHERE id = ?1");
  for (const int64_t row : shard_rows::rows_at(conn, "local", after_row, INT64_MAX, limit)) {
    q.reset();
    q.bind(1, row);
    if (!q.step()) continue;
    out.last_row = row;
    out.fragment_ids.push_back(q.column_text(0));
  }
  return out;
}

uint64_t mark_local_lost(Connection& conn, const std::vector<std::string>& ids) {
  sqlite::Transaction tx(conn);
  // Each holder of this node's store (its peer id kept) to its lost twin;
  // the fragment id picks the row.
  std::map<int64_t, int64_t> to_lost;
  {
    std::vector<std::pair<int64_t, std::optional<std::string>>> local;
    Statement q = conn.prepare("SELECT id, peer_id FROM holders WHERE address = 'local'");
    while (q.step()) local.emplace_back(q.column_int64(0), q.column_optional_text(1));
    q = Statement();
    for (const auto& [ref, peer] : local) {
      const std::optional<std::string_view> p = peer ? std::optional<std::string_view>(*peer) : std::nullopt;
      to_lost[ref] = shard_rows::holder_ref(conn, "lost", p);
    }
  }
  Statement row = conn.prepare(
      "SELECT sh.shard, sh.holder FROM shard_rows r JOIN shard_holders sh ON sh.shard = r.id WHERE r.fragment_id = ?1");
  Statement move = conn.prepare("UPDATE shard_holders SET holder = ?1 WHERE shard = ?2");
  uint64_t n = 0;
  for (const auto& id : ids) {
    row.reset();
    row.bind(1, id);
    if (!row.step()) continue;
    const int64_t shard = row.column_int64(0);
    const auto lost = to_lost.find(row.column_int64(1));
    row.reset();
    if (lost == to_lost.end()) continue;
    move.reset();
    move.bind(1, lost->second).bind(2, shard);
    move.run();
    ++n;
  }
  row = Statement();
  move = Statement();
  tx.commit();
  return n;
}

void begin_heard(Connection& conn, std::string_view addr) {
  conn.exec(
      "CREATE TEMP TABLE IF NOT EXISTS heard_shards (fragment_id TEXT PRIMARY KEY) WITHOUT ROWID;"
      "CREATE TEMP TABLE IF NOT EXISTS recorded_at (fragment_id TEXT PRIMARY KEY) WITHOUT ROWID;"
      "DELETE FROM temp.heard_shards; DELETE FROM temp.recorded_at;");
  conn.execute("INSERT OR IGNORE INTO temp.recorded_at (fragment_id) SELECT fragment_id FROM shards WHERE peer_id = ?1",
               {std::string(addr)});
}

uint64_t add_heard(Connection& conn, const std::vector<std::string>& ids) {
  sqlite::Transaction tx(conn);
  // Only ids of shard rows whose chunk a file still holds: whatever else a
  // peer lists changes nothing here.
  Statement q = conn.prepare(
      "INSERT OR IGNORE INTO temp.heard_shards (fragment_id) SELECT ?1 WHERE EXISTS ("
      "SELECT 1 FROM shards s WHERE s.fragment_id = ?1 "
      "AND EXISTS (SELECT 1 FROM chunks c WHERE c.chunk_id = s.chunk_id))");
  uint64_t n = 0;
  for (const auto& id : ids) {
    q.reset();
    q.bind(1, id);
    q.run();
    n += conn.changes();
  }
  q = Statement();
  tx.commit();
  return n;
}

HeardOutcome apply_heard(Connection& conn, std::string_view addr, std::string_view peer_id, uint64_t expected) {
  sqlite::Transaction tx(conn);
  if (!heard_phase(location_phase(conn))) throw Error("the manifest is not locating its shards");
  {
    Statement count = conn.prepare("SELECT COUNT(*) FROM temp.heard_shards");
    const uint64_t have = count.step() ? count.column_count(0) : 0;
    if (have != expected) throw Error("the list heard from the peer was not kept (the manifest was replaced)");
  }
  HeardOutcome out;
  out.listed = expected;
  const std::optional<std::string> id =
      peer_id.empty() ? std::nullopt : std::optional<std::string>(std::string(peer_id));
  // What the peer holds that its row places at another peer: that one, heard
  // later, may turn out not to hold it. (A lost row takes this peer below.)
  conn.execute(
      "INSERT OR IGNORE INTO shard_sightings (fragment_id, holder) "
      "SELECT h.fragment_id, ?1 FROM temp.heard_shards h JOIN shards s ON s.fragment_id = h.fragment_id "
      "WHERE s.peer_id NOT IN (?1, 'lost', 'local')",
      {std::string(addr)});
  // Rows that name the peer for a shard it did not list: to a heard peer that
  // did, else lost. Only rows of chunks a file holds, and only those that
  // named the peer before its list was asked (begin_heard's copy), so a shard
  // sent to it meanwhile is not judged by a list taken before it arrived.
  // A move to a holder of each row's own goes through the view of shards
  // and their holders, which counts no changes: the selection is counted
  // first.
  const auto moving = [&](const std::string& set, const std::string& where, const std::vector<sqlite::Value>& args,
                          size_t where_args) {
    Statement count = conn.prepare("SELECT count(*) FROM shards WHERE " + where);
    count.bind_all(std::vector<sqlite::Value>(args.begin(), args.begin() + where_args));
    const uint64_t n = count.step() ? count.column_count(0) : 0;
    count = Statement();
    if (n > 0) conn.execute("UPDATE shards SET " + set + " WHERE " + where, args);
    return n;
  };
  out.moved = moving(
      "peer_id = (SELECT g.holder FROM shard_sightings g WHERE g.fragment_id = shards.fragment_id "
      "AND g.holder <> ?1 ORDER BY g.holder LIMIT 1), crypto_peer_id = NULL",
      "peer_id = ?1 AND fragment_id IN (SELECT fragment_id FROM temp.recorded_at) "
      "AND fragment_id NOT IN (SELECT fragment_id FROM temp.heard_shards) "
      "AND EXISTS (SELECT 1 FROM shard_sightings g WHERE g.fragment_id = shards.fragment_id AND g.holder <> ?1) "
      "AND EXISTS (SELECT 1 FROM chunks c WHERE c.chunk_id = shards.chunk_id)",
      {std::string(addr)}, 1);
  // The others (a recovery's bulk: every shard a peer holds) on the holder
  // table itself. A row given up keeps its holder's peer id.
  std::vector<std::pair<int64_t, std::optional<std::string>>> refs;
  {
    Statement q = conn.prepare("SELECT id, peer_id FROM holders WHERE address = ?1");
    q.bind(1, addr);
    while (q.step()) refs.emplace_back(q.column_int64(0), q.column_optional_text(1));
  }
  for (const auto& [ref, peer] : refs) {
    const std::optional<std::string_view> p = peer ? std::optional<std::string_view>(*peer) : std::nullopt;
    out.gone += conn.execute(
        "UPDATE shard_holders SET holder = ?1 WHERE holder = ?2 AND shard IN ("
        "SELECT r.id FROM temp.recorded_at a JOIN shard_rows r ON r.fragment_id = a.fragment_id "
        "WHERE r.fragment_id NOT IN (SELECT fragment_id FROM temp.heard_shards) "
        "AND EXISTS (SELECT 1 FROM chunks c WHERE c.chunk_id = r.chunk_id))",
        {shard_rows::holder_ref(conn, "lost", p), ref});
  }
  // Lost rows the peer holds: it serves them from now on.
  const std::optional<std::string_view> p = id ? std::optional<std::string_view>(*id) : std::nullopt;
  out.found = conn.execute(
      "UPDATE shard_holders SET holder = ?1 WHERE holder IN (SELECT id FROM holders WHERE address = 'lost') "
      "AND shard IN (SELECT r.id FROM temp.heard_shards h JOIN shard_rows r ON r.fragment_id = h.fragment_id)",
      {shard_rows::holder_ref(conn, addr, p)});
  conn.execute("INSERT OR REPLACE INTO shard_location_peers (addr, blind) VALUES (?1, 0)", {std::string(addr)});
  tx.commit();
  conn.exec("DELETE FROM temp.heard_shards; DELETE FROM temp.recorded_at;");
  return out;
}

void mark_blind(Connection& conn, std::string_view addr) {
  create_schema(conn);
  conn.execute("INSERT OR REPLACE INTO shard_location_peers (addr, blind) VALUES (?1, 1)", {std::string(addr)});
}

std::vector<std::string> peers_to_locate(Connection& conn, const std::vector<std::string>& listed) {
  std::set<std::string> heard;
  for (auto& [addr, blind] : heard_peers(conn))
    if (!blind) heard.insert(std::move(addr));
  const auto copies = held_copies(conn);
  std::vector<std::string> out;
  for (const auto& p : listed)
    if (!heard.contains(p) || !copies.contains(p)) out.push_back(p);
  return out;
}

void finish_locating_round(Connection& conn, const std::vector<std::string>& listed) {
  std::set<std::string> heard;
  for (auto& [addr, blind] : heard_peers(conn)) heard.insert(std::move(addr));
  for (const auto& p : listed)
    if (!heard.contains(p)) return;
  if (has_table(conn, "shard_sightings")) conn.execute("DELETE FROM shard_sightings");
}

bool end_location_when_done(Connection& conn, const std::vector<std::string>& listed) {
  if (location_phase(conn) != LocationPhase::Locating) return false;
  if (!peers_to_locate(conn, listed).empty()) return false;
  for (const auto& [addr, blind] : heard_peers(conn))
    if (blind) return false;
  if (release_rule::restored_names_unrebuildable(conn)) return false;
  set_location_phase(conn, LocationPhase::Located);
  return true;
}

LocationHold location_prune_hold(Connection& conn, const std::vector<std::string>& listed) {
  LocationHold hold;
  const LocationPhase phase = location_phase(conn);
  if (phase == LocationPhase::None) return hold;
  if (phase == LocationPhase::Unlocated) {
    hold.all = true;
    hold.unheard = listed;
    return hold;
  }
  std::set<std::string> heard, blind;
  for (auto& [addr, is_blind] : heard_peers(conn)) (is_blind ? blind : heard).insert(std::move(addr));
  const auto copies = held_copies(conn);
  for (const auto& p : listed) {
    const auto copy = copies.find(p);
    if (copy != copies.end() && copy->second.outstanding()) hold.newer.push_back(p);
    if (copy == copies.end() || (!blind.contains(p) && !heard.contains(p))) hold.unheard.push_back(p);
    else if (blind.contains(p)) hold.peers.insert(p);
  }
  hold.all = !hold.newer.empty() || !hold.unheard.empty();
  if (hold.all) hold.peers.clear();
  return hold;
}

}  // namespace morvane::core
