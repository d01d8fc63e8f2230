/*
 * Checks QuotaDb against real SQLite files, each in its test's own temporary directory, and
 * order_peers_by_weight against a table of cases. Two tests first build an older schema through a
 * raw connection and let open_quota_db migrate it. Others write through the public methods and
 * read the results back, with staleness set up relative to the current clock. peer and now supply
 * the records and timestamps.
 */
#include "core/db/quota_db.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/error.h"
#include "testing/temp_root.h"

namespace morvane::core {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Fixes the score, contributed and used bytes, so a test varies only id, address, time and
// threshold; the values follow PeerRecord's field order.
PeerRecord peer(const std::string& id, const std::string& addr, int64_t last_seen,
                uint32_t days = 180) {
  return {id, addr, 100.0, last_seen, 1000, 10, days};
}

int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The block closes the first handle, so the second open reads from disk. It must keep used_bytes
// at 5, which shows that the seed INSERT is ignored: 10737418240 - 5 = 10737418235.
TEST(QuotaDb, OpenCreatesSchemaAndSeedRowAndReopensUnchanged) {
  TempDir dir;
  const fs::path p = dir.path() / "a" / "b" / "quota.db";
  {
    QuotaDb q = open_quota_db(p);
    EXPECT_EQ(q.read_local_quota(), (QuotaInfo{10737418240ull, 0, 10737418240ull}));
    q.set_used_bytes(5);
    q.upsert_peer(peer("p1", "192.0.2.1:7474", 1));
  }
  QuotaDb q = open_quota_db(p);
  EXPECT_EQ(q.read_local_quota(), (QuotaInfo{10737418240ull, 5, 10737418235ull}));
  EXPECT_EQ(q.list_peers(), std::vector<PeerRecord>{peer("p1", "192.0.2.1:7474", 1)});
}

// The older tables lack contributed_bytes and threshold_days. Opening adds both, fills the first
// from contributed_gb (3 becomes 3 * 1073741824) and gives the old peer row the default of 180.
TEST(QuotaDb, MigratesAnOlderFile) {
  TempDir dir;
  const fs::path p = dir.path() / "quota.db";
  {
    auto c = sqlite::Connection::open(morvane::testing::real_env(), p);
    c.exec(
        "CREATE TABLE peers (peer_id TEXT PRIMARY KEY, addr TEXT NOT NULL, reliability_score "
        "REAL NOT NULL DEFAULT 100.0, last_seen INTEGER NOT NULL DEFAULT 0, contributed_bytes "
        "INTEGER NOT NULL DEFAULT 0, used_bytes INTEGER NOT NULL DEFAULT 0);"
        "CREATE TABLE local_quota (id INTEGER PRIMARY KEY CHECK (id = 1), contributed_gb "
        "INTEGER NOT NULL DEFAULT 10, used_bytes INTEGER NOT NULL DEFAULT 0);"
        "INSERT INTO local_quota VALUES (1, 3, 7);"
        "INSERT INTO peers (peer_id, addr) VALUES ('old', '192.0.2.9:7474');");
  }
  QuotaDb q = open_quota_db(p);
  EXPECT_EQ(q.read_local_quota().contributed_bytes, 3ull * 1073741824);
  const auto peers = q.list_peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].threshold_days, 180u);
  EXPECT_EQ(peers[0].reliability_score, 100.0);
}

// kBackfill skips a contributed_gb of 0, so contributed_bytes stays NULL and reading it throws
// rather than reporting 0.
TEST(QuotaDb, ZeroGigabytesLeavesContributionUnsetAndTheReadFails) {
  TempDir dir;
  const fs::path p = dir.path() / "quota.db";
  {
    auto c = sqlite::Connection::open(morvane::testing::real_env(), p);
    c.exec(
        "CREATE TABLE local_quota (id INTEGER PRIMARY KEY CHECK (id = 1), contributed_gb "
        "INTEGER NOT NULL DEFAULT 10, used_bytes INTEGER NOT NULL DEFAULT 0);"
        "INSERT INTO local_quota VALUES (1, 0, 0);");
  }
  QuotaDb q = open_quota_db(p);
  try {
    q.read_local_quota();
    FAIL();
  } catch (const QuotaError& e) {
    EXPECT_EQ(e.kind(), QuotaError::Kind::Sqlite);
    const auto chain = error_chain(e);
    ASSERT_EQ(chain.size(), 2u);  // the engine error is the cause
    EXPECT_EQ(chain[0], "SQLite error: " + chain[1]);
  }
}

TEST(QuotaDb, AvailableBytesSaturateAtZero) {
  TempDir dir;
  QuotaDb q = open_quota_db(dir.path() / "quota.db");
  q.set_contributed_bytes(1000);
  q.set_used_bytes(1500);
  EXPECT_EQ(q.read_local_quota(), (QuotaInfo{1000, 1500, 0}));
}

TEST(QuotaDb, UpsertKeepsTheScoreAndUpdatesTheRest) {
  TempDir dir;
  QuotaDb q = open_quota_db(dir.path() / "quota.db");
  q.upsert_peer(peer("p", "192.0.2.1:7474", 10));
  EXPECT_EQ(q.lower_reliability("192.0.2.1:7474", 5.0), 1u);
  // Carries a score of 100.0 that the update must ignore: the stored one stays at 95 after the 5
  // per cent cut.
  PeerRecord again{"p", "192.0.2.2:7474", 100.0, 20, 9, 8, 30};
  q.upsert_peer(again);
  const auto peers = q.list_peers();
  ASSERT_EQ(peers.size(), 1u);
  again.reliability_score = 95.0;
  EXPECT_EQ(peers[0], again);
}

TEST(QuotaDb, PeerStatementsAndLookups) {
  TempDir dir;
  QuotaDb q = open_quota_db(dir.path() / "quota.db");
  q.upsert_peer(peer("old", "192.0.2.1:7474", 10));
  q.upsert_peer(peer("new", "192.0.2.2:7474", 20));
  EXPECT_EQ(q.list_peers()[0].peer_id, "new");
  EXPECT_EQ(q.addr_for_peer_id("old"), "192.0.2.1:7474");
  EXPECT_EQ(q.addr_for_peer_id("nobody"), std::nullopt);
  EXPECT_EQ(q.peer_id_for_addr("192.0.2.2:7474"), "new");
  EXPECT_EQ(q.set_last_seen("192.0.2.1:7474", 30), 1u);
  EXPECT_EQ(q.list_peers()[0].peer_id, "old");
  // The first call would give 100 * (1 - 1.5) = -50 and is held at 0; the other 199 check that it
  // stays there.
  for (int i = 0; i < 200; ++i) q.lower_reliability("192.0.2.1:7474", 150.0);
  EXPECT_EQ(q.list_peers()[0].reliability_score, 0.0);  // never below 0
  EXPECT_EQ(q.delete_peer("old"), 1u);
  EXPECT_EQ(q.addr_for_peer_id("old"), std::nullopt);
}

// Factors behind the rows: 180 days gives ln(6), about 1.79; 81 days gives ln(2.7), about 0.99,
// raised to 1, so 90 stays below 100. NaN times a factor is still NaN, so n1 gains nothing from
// its 180 days.
TEST(QuotaDb, ScoredOrderTable) {
  struct Case {
    const char* name;
    std::vector<ScoredPeer> in;
    std::vector<std::string> out;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"longer threshold wins, ties keep table order",
       {{"a", 100, 10}, {"b", 100, 30}, {"c", 100, 180}},
       {"c", "a", "b"}},
      {"threshold 0 weighs as 30", {{"zero", 50, 0}, {"thirty", 50, 30}}, {"zero", "thirty"}},
      {"factor stays 1 up to 30e days", {{"x", 90, 81}, {"y", 100, 30}}, {"y", "x"}},
      {"NaN never comes before a number",
       {{"n1", nan, 180}, {"a", 1, 30}, {"n2", nan, 30}, {"b", 2, 30}},
       {"b", "a", "n1", "n2"}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(order_peers_by_weight(c.in), c.out) << c.name;
  }
}

// Repeats the first case above through SQL; the tie between peers 1 and 2 follows the order in
// which the rows were inserted.
TEST(QuotaDb, ListPeersScoredReadsTheTable) {
  TempDir dir;
  QuotaDb q = open_quota_db(dir.path() / "quota.db");
  q.upsert_peer(peer("1", "192.0.2.1:1", 0, 10));
  q.upsert_peer(peer("2", "192.0.2.2:1", 0, 30));
  q.upsert_peer(peer("3", "192.0.2.3:1", 0, 180));
  EXPECT_EQ(q.list_peers_scored(),
            (std::vector<std::string>{"192.0.2.3:1", "192.0.2.1:1", "192.0.2.2:1"}));
}

// gone was seen 3 days ago against a threshold of 2, so it is stale; unknown-owner holds a shard
// but has no peers row, and the join drops it.
TEST(QuotaDb, HostedShardsAndStaleOwners) {
  TempDir dir;
  QuotaDb q = open_quota_db(dir.path() / "quota.db");
  q.upsert_peer(peer("gone", "192.0.2.1:1", now() - 3 * 86400, 2));
  q.upsert_peer(peer("fresh", "192.0.2.2:1", now(), 2));
  q.record_hosted_shard("aa_0", "gone");
  q.record_hosted_shard("aa_1", "gone");
  q.record_hosted_shard("bb_0", "fresh");
  q.record_hosted_shard("cc_0", "unknown-owner");
  q.record_hosted_shard("aa_1", "gone");  // replaced, not doubled
  EXPECT_EQ(q.count_hosted_shards("gone"), 2);
  EXPECT_EQ(q.list_stale_host_peers(), std::vector<std::string>{"gone"});

  auto evicted = q.evict_hosted_shards("gone");
  // evict_hosted_shards promises no order, so sort before comparing.
  std::sort(evicted.begin(), evicted.end());
  EXPECT_EQ(evicted, (std::vector<std::string>{"aa_0", "aa_1"}));
  EXPECT_EQ(q.count_hosted_shards("gone"), 0);
  EXPECT_TRUE(q.evict_hosted_shards("gone").empty());
  // The peers row of gone is still there and still old; it drops out because it no longer owns a
  // shard.
  EXPECT_TRUE(q.list_stale_host_peers().empty());
  EXPECT_EQ(q.remove_hosted_shard("bb_0"), 1u);
  EXPECT_TRUE(q.list_hosted_shards("fresh").empty());
}

TEST(QuotaDb, ErrorsAndBadValues) {
  TempDir dir;
  QuotaDb q = open_quota_db(dir.path() / "quota.db");
  // Raw SQL is needed to store -1, since PeerRecord holds threshold_days as uint32_t. The column
  // accepts it, and the failure comes only when the row is read.
  q.execute("INSERT INTO peers (peer_id, addr, last_seen, threshold_days) VALUES (?1, ?2, ?3, ?4)",
            {std::string("p"), std::string("a:1"), int64_t{0}, int64_t{-1}});
  EXPECT_THROW(q.list_peers(), QuotaError);  // threshold_days out of range
  EXPECT_THROW(q.list_peers_scored(), QuotaError);
  EXPECT_THROW(q.execute("NOT SQL"), QuotaError);
  EXPECT_EQ(QuotaError::quota_exceeded(10, 3).what(),
            std::string("Quota exceeded: need 10 bytes but only 3 available"));
}

TEST(QuotaDb, HandleIsMovable) {
  TempDir dir;
  QuotaDb a = open_quota_db(dir.path() / "quota.db");
  a.upsert_peer(peer("p", "a:1", 1));
  // Only b is used from here on, as the connection has gone with the move.
  QuotaDb b = std::move(a);
  EXPECT_EQ(b.list_peers().size(), 1u);
}

}  // namespace
}  // namespace morvane::core
