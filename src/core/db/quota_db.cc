/*
 * Keeps the node's SQLite tables of peers, hosted shards and local quota, and turns rows into C++
 * values. open_quota_db creates or migrates the file and hands its connection to the QuotaDb it
 * returns, so the queries can rely on columns that the base schema lacks. The methods share that
 * connection, and a SqliteError leaves them as a nested QuotaError through guarded; only the two
 * address lookups swallow it. Simple writes go through execute, while steps that must succeed
 * together hold a Transaction.
 */
#include "core/db/quota_db.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <system_error>

namespace morvane::core {

using sqlite::Connection;
using sqlite::SqliteError;
using sqlite::Statement;
using sqlite::Transaction;

QuotaError QuotaError::sqlite(const SqliteError& e) {
  return QuotaError(Kind::Sqlite, fmt::format("SQLite error: {}", e.what()),
                    fmt::format("Sqlite({})", e.debug()));
}

QuotaError QuotaError::quota_exceeded(uint64_t need, uint64_t available) {
  return QuotaError(
      Kind::QuotaExceeded,
      fmt::format("Quota exceeded: need {} bytes but only {} available", need, available),
      fmt::format("QuotaExceeded {{ need: {}, available: {} }}", need, available));
}

namespace {

// Runs f; an engine failure becomes QuotaError with the engine error nested.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const SqliteError& e) {
    std::throw_with_nested(QuotaError::sqlite(e));
  }
}

using Use = sqlite::CachedUse;

// A new file starts without local_quota.contributed_bytes and peers.threshold_days; open_quota_db
// adds both, so new and older files take the same path. IF NOT EXISTS and OR IGNORE make it
// harmless to run on each open.
constexpr std::string_view kSchema = R"(
CREATE TABLE IF NOT EXISTS peers (
    peer_id TEXT PRIMARY KEY,
    addr TEXT NOT NULL,
    reliability_score REAL NOT NULL DEFAULT 100.0,
    last_seen INTEGER NOT NULL,
    contributed_bytes INTEGER NOT NULL DEFAULT 0,
    used_bytes INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS hosted_shards (
    fragment_id TEXT PRIMARY KEY,
    peer_id TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS local_quota (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    contributed_gb INTEGER NOT NULL DEFAULT 10,
    used_bytes INTEGER NOT NULL DEFAULT 0
);
INSERT OR IGNORE INTO local_quota (id, contributed_gb, used_bytes) VALUES (1, 10, 0);
)";

// Converts gigabytes to bytes, 10 becoming 10737418240. The IS NULL test keeps a value written by
// set_contributed_bytes, 0 included, from being overwritten at the next open. With contributed_gb
// at 0 the column stays NULL, and read_local_quota then throws.
constexpr std::string_view kBackfill =
    "UPDATE local_quota\n"
    "SET contributed_bytes = contributed_gb * 1073741824\n"
    "WHERE contributed_bytes IS NULL AND contributed_gb > 0;";

// reliability_score is missing from the update list, so ?3 counts only for a new row; a known peer
// keeps the score that lower_reliability has left.
constexpr std::string_view kUpsertPeer =
    "INSERT INTO peers (peer_id, addr, reliability_score, last_seen, contributed_bytes, "
    "used_bytes, threshold_days)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)\n"
    "ON CONFLICT(peer_id) DO UPDATE SET\n"
    "addr = excluded.addr,\n"
    "last_seen = excluded.last_seen,\n"
    "contributed_bytes = excluded.contributed_bytes,\n"
    "used_bytes = excluded.used_bytes,\n"
    "threshold_days = excluded.threshold_days";

// The inner join leaves out owners without a peers row. The comparison is strict: with a threshold
// of 2 days, a peer seen exactly 172800 seconds ago is not stale yet.
constexpr std::string_view kStaleOwners =
    "SELECT DISTINCT hs.peer_id\n"
    "         FROM hosted_shards hs\n"
    "         JOIN peers p ON hs.peer_id = p.peer_id\n"
    "         WHERE p.last_seen < (CAST(strftime('%s', 'now') AS INTEGER) - p.threshold_days * "
    "86400)";

constexpr std::string_view kStalePeers =
    "SELECT peer_id FROM peers WHERE last_seen < (CAST(strftime('%s', 'now') AS INTEGER) - threshold_days * 86400)";

// The table-valued form lets the table name be a bound parameter. An absent table gives no rows,
// hence false.
bool has_column(Connection& c, const char* table, const char* column) {
  Statement s = c.prepare("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2");
  s.bind(1, table).bind(2, column);
  return s.step();
}

std::optional<std::string> lookup(Connection& c, std::string_view sql, std::string_view key) {
  // A failing query reads the same as a missing row.
  try {
    Use q(c, sql);
    q->bind(1, key);
    if (!q->step()) return std::nullopt;
    return q->column_text(0);
  } catch (const SqliteError&) {
    return std::nullopt;
  }
}

}  // namespace

// Sorts weight and index pairs instead of the peers themselves. With a threshold of 180 days the
// factor is ln(6), about 1.79, so a score of 100 weighs about 179; the factor passes 1 only beyond
// 30e days, about 81.5.
std::vector<std::string> order_peers_by_weight(std::vector<ScoredPeer> peers) {
  struct Weighted {
    double weight;
    size_t index;
  };
  std::vector<Weighted> w;
  w.reserve(peers.size());
  for (size_t i = 0; i < peers.size(); ++i) {
    const double days = std::max<uint32_t>(peers[i].threshold_days, 30);
    const double factor = std::max(std::log(days / 30.0), 1.0);
    w.push_back({peers[i].reliability_score * factor, i});
  }
  // A strict weak order: numbers descending, then every NaN.
  std::stable_sort(w.begin(), w.end(), [](const Weighted& a, const Weighted& b) {
    // A plain > would make NaN equivalent to every number, which is not transitive and makes the
    // sort undefined. Two NaNs count as equal here, so they keep their input order.
    const bool an = std::isnan(a.weight), bn = std::isnan(b.weight);
    if (an || bn) return !an && bn;
    return a.weight > b.weight;
  });
  std::vector<std::string> out;
  out.reserve(w.size());
  for (const auto& x : w) out.push_back(std::move(peers[x.index].addr));
  return out;
}

// The order matters: tables before their columns, and the new column before kBackfill, which names
// it. The steps are not one transaction, but each can be repeated, so an open interrupted between
// the ALTER and the backfill is completed by the next one.
QuotaDb open_quota_db(env::Env& env, const std::filesystem::path& file) {
  if (file.has_parent_path()) {
    try {
      env.create_dirs(file.parent_path());
    } catch (const std::system_error&) {
      // dropped: the open below reports a real failure
    }
  }
  return guarded([&] {
    Connection c = Connection::open(env, file);
    c.exec("PRAGMA foreign_keys = ON;");
    c.exec("PRAGMA journal_mode=WAL;");
    // Every commit syncs the WAL: a write the node acknowledged survives a crash.
    c.exec("PRAGMA synchronous=FULL;");
    c.exec(kSchema);
    if (!has_column(c, "local_quota", "contributed_bytes"))
      c.exec("ALTER TABLE local_quota ADD COLUMN contributed_bytes INTEGER;");
    c.exec(kBackfill);
    if (!has_column(c, "peers", "threshold_days"))
      c.exec("ALTER TABLE peers ADD COLUMN threshold_days INTEGER NOT NULL DEFAULT 180;");
    return QuotaDb(std::move(c));
  });
}

// One unreadable row fails the whole list: a threshold_days of -1 makes column_u32 throw, and no
// partial result is returned. Peers with equal last_seen come in no fixed order.
std::vector<PeerRecord> QuotaDb::list_peers() {
  return guarded([&] {
    Use q(conn_,
          "SELECT peer_id, addr, reliability_score, last_seen, contributed_bytes, used_bytes, "
          "threshold_days\nFROM peers ORDER BY last_seen DESC");
    std::vector<PeerRecord> out;
    while (q->step()) {
      PeerRecord p;
      p.peer_id = q->column_text(0);
      p.addr = q->column_text(1);
      p.reliability_score = q->column_double(2);
      p.last_seen = q->column_int64(3);
      // Undoes the signed cast in upsert_peer: a count of 2^63 or more is stored as a negative
      // integer and read back by its bits.
      p.contributed_bytes = q->column_u64_bits(4);
      p.used_bytes = q->column_u64_bits(5);
      p.threshold_days = q->column_u32(6);
      out.push_back(std::move(p));
    }
    return out;
  });
}

QuotaInfo QuotaDb::read_local_quota() {
  return guarded([&] {
    Use q(conn_, "SELECT contributed_bytes, used_bytes FROM local_quota WHERE id = 1");
    // Thrown as a SqliteError so that guarded gives a missing row the same QuotaError shape as a
    // failing query.
    if (!q->step()) throw SqliteError(101 /* SQLITE_DONE */, "Query returned no rows");
    QuotaInfo info;
    info.contributed_bytes = q->column_u64_bits(0);
    info.used_bytes = q->column_u64_bits(1);
    // Saturates because the subtraction is unsigned: 1500 used of 1000 contributed would wrap to a
    // huge number instead of giving 0.
    info.available_bytes =
        info.used_bytes > info.contributed_bytes ? 0 : info.contributed_bytes - info.used_bytes;
    return info;
  });
}

std::optional<std::string> QuotaDb::addr_for_peer_id(std::string_view peer_id) {
  return lookup(conn_, "SELECT addr FROM peers WHERE peer_id = ?1 LIMIT 1", peer_id);
}

std::optional<std::string> QuotaDb::peer_id_for_addr(std::string_view addr) {
  return lookup(conn_, "SELECT peer_id FROM peers WHERE addr = ?1 LIMIT 1", addr);
}

std::vector<std::string> QuotaDb::list_peers_scored() {
  return guarded([&] {
    Use q(conn_, "SELECT addr, reliability_score, threshold_days FROM peers");
    std::vector<ScoredPeer> peers;
    while (q->step()) {
      peers.push_back({q->column_text(0), q->column_double(1), q->column_u32(2)});
    }
    return order_peers_by_weight(std::move(peers));
  });
}

std::vector<std::string> QuotaDb::read_texts(std::string_view sql, std::string_view param) {
  Use q(conn_, sql);
  q->bind(1, param);
  std::vector<std::string> out;
  while (q->step()) out.push_back(q->column_text(0));
  return out;
}

std::vector<std::string> QuotaDb::list_hosted_shards(std::string_view owner) {
  return guarded(
      [&] { return read_texts("SELECT fragment_id FROM hosted_shards WHERE peer_id = ?1", owner); });
}

// To page, pass the last id of one page as the next after; the strict > keeps it from being
// returned twice. A limit too large for int64_t turns negative in the cast, which SQLite takes as
// no limit.
std::vector<std::string> QuotaDb::list_hosted_shards_after(std::string_view owner, std::string_view after,
                                                           size_t limit) {
  return guarded([&] {
    // Walks the primary key in order: the pages of one owner cost one pass
    // over the hosted rows in all.
    Use q(conn_,
          "SELECT fragment_id FROM hosted_shards WHERE fragment_id > ?2 AND peer_id = ?1 "
          "ORDER BY fragment_id LIMIT ?3");
    q->bind(1, owner).bind(2, after).bind(3, static_cast<int64_t>(limit));
    std::vector<std::string> out;
    while (q->step()) out.push_back(q->column_text(0));
    return out;
  });
}

std::vector<std::string> QuotaDb::list_all_hosted_shards() {
  return guarded([&] {
    Use q(conn_, "SELECT fragment_id FROM hosted_shards");
    std::vector<std::string> out;
    while (q->step()) out.push_back(q->column_text(0));
    return out;
  });
}

std::optional<std::string> QuotaDb::hosted_shard_owner(std::string_view fragment_id) {
  return guarded([&]() -> std::optional<std::string> {
    // fragment_id is the primary key, so this holds one entry at most.
    auto owners = read_texts("SELECT peer_id FROM hosted_shards WHERE fragment_id = ?1", fragment_id);
    if (owners.empty()) return std::nullopt;
    return std::move(owners.front());
  });
}

int64_t QuotaDb::count_hosted_shards(std::string_view owner) {
  return guarded([&] {
    Use q(conn_, "SELECT COUNT(*) FROM hosted_shards WHERE peer_id = ?1");
    q->bind(1, owner);
    // The result of step can be ignored: COUNT(*) without GROUP BY yields exactly one row, 0 for
    // an unknown owner.
    q->step();
    return q->column_int64(0);
  });
}

std::vector<std::string> QuotaDb::evict_hosted_shards(std::string_view owner) {
  return guarded([&] {
    // One transaction: the list returned is exactly what was deleted.
    Transaction tx(conn_);
    // The ids must be read before the DELETE, after which nothing would tell which rows are gone.
    auto ids = read_texts("SELECT fragment_id FROM hosted_shards WHERE peer_id = ?1", owner);
    Use d(conn_, "DELETE FROM hosted_shards WHERE peer_id = ?1");
    d->bind(1, owner);
    d->run();
    tx.commit();
    return ids;
  });
}

std::vector<std::string> QuotaDb::list_stale_host_peers() {
  return guarded([&] {
    Use q(conn_, kStaleOwners);
    std::vector<std::string> out;
    while (q->step()) out.push_back(q->column_text(0));
    return out;
  });
}

std::vector<std::string> QuotaDb::list_stale_peers() {
  return guarded([&] {
    Use q(conn_, kStalePeers);
    std::vector<std::string> out;
    while (q->step()) out.push_back(q->column_text(0));
    return out;
  });
}

void QuotaDb::upsert_peer(const PeerRecord& p) {
  guarded([&] {
    Use q(conn_, kUpsertPeer);
    q->bind(1, p.peer_id)
        .bind(2, p.addr)
        .bind(3, p.reliability_score)
        .bind(4, p.last_seen)
        .bind(5, static_cast<int64_t>(p.contributed_bytes))
        .bind(6, static_cast<int64_t>(p.used_bytes))
        .bind(7, int64_t{p.threshold_days});
    q->run();
  });
}

uint64_t QuotaDb::execute(std::string_view sql, const std::vector<sqlite::Value>& params) {
  return guarded([&] {
    Use q(conn_, sql);
    q->bind_all(params);
    q->run();
    // Read directly after run, since the count belongs to the connection and a later write
    // replaces it.
    return conn_.changes();
  });
}

// Leaves the peer's hosted_shards rows in place. Without a peers row their owner no longer appears
// in list_stale_host_peers, though evict_hosted_shards still finds them by owner id.
uint64_t QuotaDb::delete_peer(std::string_view peer_id) {
  return execute("DELETE FROM peers WHERE peer_id = ?1", {std::string(peer_id)});
}

// Cuts compound: 5 per cent twice takes 100 to 95 and then 90.25. At 150 per cent the factor is
// -0.5 and MAX yields 0. addr is not unique, so rows sharing it are lowered together and counted
// in the result.
uint64_t QuotaDb::lower_reliability(std::string_view addr, double percent) {
  return execute(
      "UPDATE peers SET reliability_score = MAX(0.0, reliability_score * (1.0 - ?1 / 100.0)) "
      "WHERE addr = ?2",
      {percent, std::string(addr)});
}

uint64_t QuotaDb::set_last_seen(std::string_view addr, int64_t unix_secs) {
  return execute("UPDATE peers SET last_seen = ?1 WHERE addr = ?2",
                 {unix_secs, std::string(addr)});
}

namespace {
// Replaces on the primary key, so a fragment has one owner: recording aa_1 for a second peer moves
// it there.
constexpr std::string_view kRecordHosted =
    "INSERT OR REPLACE INTO hosted_shards (fragment_id, peer_id) VALUES (?1, ?2)";
}  // namespace

void QuotaDb::record_hosted_shard(std::string_view fragment_id, std::string_view owner) {
  execute(kRecordHosted, {std::string(fragment_id), std::string(owner)});
}

// A fragment id that occurs twice in shards ends with its last owner, because later pairs replace
// earlier ones.
void QuotaDb::record_hosted_shards(const std::vector<std::pair<std::string, std::string>>& shards) {
  guarded([&] {
    Transaction tx(conn_);
    for (const auto& [fragment_id, owner] : shards) {
      Use q(conn_, kRecordHosted);
      q->bind(1, fragment_id);
      q->bind(2, owner);
      q->run();
    }
    tx.commit();
  });
}

uint64_t QuotaDb::remove_hosted_shard(std::string_view fragment_id) {
  return execute("DELETE FROM hosted_shards WHERE fragment_id = ?1", {std::string(fragment_id)});
}

// Sets the total rather than adding to it, on the one row the CHECK allows.
void QuotaDb::set_used_bytes(uint64_t bytes) {
  execute("UPDATE local_quota SET used_bytes = ?1 WHERE id = 1", {static_cast<int64_t>(bytes)});
}

void QuotaDb::set_contributed_bytes(uint64_t bytes) {
  execute("UPDATE local_quota SET contributed_bytes = ?1 WHERE id = 1",
          {static_cast<int64_t>(bytes)});
}

}  // namespace morvane::core
