// quota.db: the peers this node knows, the shards it hosts for others, and
// its own contribution and usage. Plain SQLite (no key), one connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "core/db/records.h"
#include "core/db/sqlite.h"
#include "core/error.h"

namespace morvane::core {

class QuotaError : public Error {
 public:
  enum class Kind { Sqlite, QuotaExceeded };

  // Thrown nested around the engine error, which error chains show beneath.
  static QuotaError sqlite(const sqlite::SqliteError& e);
  // Kept for completeness of the error set; nothing refuses work for space.
  static QuotaError quota_exceeded(uint64_t need, uint64_t available);

  Kind kind() const { return kind_; }
  std::string debug() const override { return debug_; }

 private:
  QuotaError(Kind kind, std::string text, std::string debug)
      : Error(std::move(text)), kind_(kind), debug_(std::move(debug)) {}
  Kind kind_;
  std::string debug_;
};

// One row of `peers`.
struct PeerRecord {
  std::string peer_id;
  std::string addr;  // host:port of the peer protocol
  double reliability_score = 100.0;
  int64_t last_seen = 0;
  uint64_t contributed_bytes = 0;
  uint64_t used_bytes = 0;
  uint32_t threshold_days = 180;
  bool operator==(const PeerRecord&) const = default;
};

// One candidate of the scored peer order.
struct ScoredPeer {
  std::string addr;
  double reliability_score = 0;
  uint32_t threshold_days = 0;
};

// Weight = score × max(1, ln(max(days, 30) / 30)); largest first, ties keep
// their order, and a weight that is not a number sorts after every number.
std::vector<std::string> order_peers_by_weight(std::vector<ScoredPeer> peers);

class QuotaDb;
// Opens (creating when missing) quota.db at `file` through `env`.
QuotaDb open_quota_db(env::Env& env, const std::filesystem::path& file);

class QuotaDb {
 public:
  QuotaDb(QuotaDb&&) noexcept = default;
  QuotaDb& operator=(QuotaDb&&) noexcept = default;
  QuotaDb(const QuotaDb&) = delete;
  QuotaDb& operator=(const QuotaDb&) = delete;

  // Newest `last_seen` first.
  std::vector<PeerRecord> list_peers();
  QuotaInfo read_local_quota();
  // Nothing when no row matches, and also when the query fails.
  std::optional<std::string> addr_for_peer_id(std::string_view peer_id);
  std::optional<std::string> peer_id_for_addr(std::string_view addr);
  // Addresses of every peer, best holder first (see order_peers_by_weight).
  std::vector<std::string> list_peers_scored();
  std::vector<std::string> list_hosted_shards(std::string_view owner_peer_id);
  // The owner's hosted shard ids after `after` in byte order, at most `limit`.
  std::vector<std::string> list_hosted_shards_after(std::string_view owner_peer_id, std::string_view after,
                                                    size_t limit);
  // Every shard hosted here for other nodes, whoever the owner.
  std::vector<std::string> list_all_hosted_shards();
  // The owner recorded for a hosted shard; nothing when it has no row. A
  // failing query throws (callers refuse rather than guess).
  std::optional<std::string> hosted_shard_owner(std::string_view fragment_id);
  int64_t count_hosted_shards(std::string_view owner_peer_id);
  // Deletes the owner's hosted-shard rows; returns their fragment ids.
  std::vector<std::string> evict_hosted_shards(std::string_view owner_peer_id);
  // Owners of hosted shards whose peer row was last seen more than their
  // threshold_days ago.
  std::vector<std::string> list_stale_host_peers();
  // Every peer whose last_seen is older than its own threshold, whatever it
  // has stored here.
  std::vector<std::string> list_stale_peers();

  // ---- statements the daemon's handlers, pipelines and routes run ----

  // Inserts the peer, or updates an existing row keeping its reliability.
  void upsert_peer(const PeerRecord& peer);
  uint64_t delete_peer(std::string_view peer_id);
  // Lowers the score of the peer at `addr` by `percent` per cent, not below 0.
  uint64_t lower_reliability(std::string_view addr, double percent);
  uint64_t set_last_seen(std::string_view addr, int64_t unix_secs);
  void record_hosted_shard(std::string_view fragment_id, std::string_view owner_peer_id);
  // record_hosted_shard for each (fragment id, owner) pair, in one transaction:
  // all or none.
  void record_hosted_shards(const std::vector<std::pair<std::string, std::string>>& shards);
  uint64_t remove_hosted_shard(std::string_view fragment_id);
  void set_used_bytes(uint64_t bytes);
  void set_contributed_bytes(uint64_t bytes);

  // Runs one constant statement with bound values; returns the changed rows.
  uint64_t execute(std::string_view sql, const std::vector<sqlite::Value>& params = {});

  sqlite::Connection& connection() { return conn_; }

 private:
  friend QuotaDb open_quota_db(env::Env& env, const std::filesystem::path& file);
  explicit QuotaDb(sqlite::Connection conn) : conn_(std::move(conn)) {}
  std::vector<std::string> read_texts(std::string_view sql, std::string_view param);

  sqlite::Connection conn_;
};

}  // namespace morvane::core
