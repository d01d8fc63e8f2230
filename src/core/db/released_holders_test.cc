#include "core/db/released_holders.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/db/manifest.h"
#include "core/db/sqlite.h"

#include <sqlcipher/sqlite3.h>
#include "testing/real_env.h"
#include "testing/temp_root.h"

namespace morvane::core {
namespace {

using testing::TempDir;

// One chunk `c` of the file, one shard per holder.
FileRecord file(const std::string& path, const std::string& c, const std::vector<std::string>& holders) {
  FileRecord r;
  r.virtual_path = path;
  r.real_size = 100;
  r.blake3_hash = std::string(64, 'b');
  r.upload_date = 1000;
  r.chunks.push_back({c, 0, 100, false, std::string(24, 'f'), 116, 1,
                      static_cast<uint8_t>(holders.size() - 1)});
  for (size_t s = 0; s < holders.size(); ++s) {
    r.shards.push_back({c + "_" + std::to_string(s), c, static_cast<uint8_t>(s), holders[s], std::nullopt});
  }
  return r;
}

class ReleasedHolders : public ::testing::Test {
 protected:
  ReleasedHolders() : m(open_manifest(dir.path() / "manifest.db", std::nullopt)) {
    m.insert_file(file("a", "ca", {"p1:1", "p2:1", "local"}));
    m.insert_file(file("b", "cb", {"p2:1", "p3:1", "lost"}));
  }
  // What was recorded since the last call.
  std::vector<std::string> taken() {
    auto out = released_holders_since(m.connection(), mark);
    mark = out.mark;
    std::sort(out.holders.begin(), out.holders.end());
    return out.holders;
  }
  uint64_t total_changes() { return static_cast<uint64_t>(sqlite3_total_changes64(m.connection().raw())); }

  TempDir dir;
  Manifest m;
  int64_t mark = 0;
};

// Each way a row stops naming a peer records that peer, once; rows that
// name no peer, new rows and moves towards a peer record nothing.
TEST_F(ReleasedHolders, RecordsEveryPeerThatLostARow) {
  EXPECT_FALSE(watch_released_holders(m.connection()));
  EXPECT_TRUE(watch_released_holders(m.connection()));
  EXPECT_TRUE(taken().empty());

  m.insert_file(file("c", "cc", {"p4:1", "local"}));           // new rows
  m.set_shard_holder("ca_2", "p3:1", std::nullopt);            // local -> peer
  m.set_shard_holder("ca_1", "p2:1", std::nullopt);            // unchanged
  EXPECT_TRUE(taken().empty());

  m.set_shard_holder("ca_0", "p4:1", std::nullopt);            // moved: p1 keeps a copy
  EXPECT_EQ(taken(), (std::vector<std::string>{"p1:1"}));
  EXPECT_TRUE(taken().empty());

  m.mark_peer_shards_lost("p4:1");
  m.move_peer_shards("p3:1", "p5:1");
  EXPECT_EQ(taken(), (std::vector<std::string>{"p3:1", "p4:1"}));

  m.delete_file("b");  // rows of p2 and p5 go
  EXPECT_EQ(taken(), (std::vector<std::string>{"p2:1", "p5:1"}));

  // A row replaced by one naming another holder (the same chunk placed
  // again elsewhere): the old holder's copy is no longer named.
  m.insert_file(file("d", "ca", {"p6:1", "p5:1"}));
  EXPECT_EQ(taken(), (std::vector<std::string>{"p2:1"}));

  // Reading the record changes nothing (replication counts changed rows),
  // and it holds one row per peer.
  const uint64_t changes = total_changes();
  EXPECT_TRUE(taken().empty());
  EXPECT_EQ(released_holders_since(m.connection(), 0).holders.size(), 5u);
  EXPECT_EQ(total_changes(), changes);
}

// A shard sent to a peer whose row names someone else, or that has no row,
// leaves that peer a copy no row names.
TEST_F(ReleasedHolders, SentShardsNotRecordedThereNameTheirPeer) {
  const std::vector<std::pair<std::string, std::string>> sent = {
      {"p1:1", "ca_0"},   // recorded there
      {"p9:1", "ca_1"},   // recorded at p2
      {"p8:1", "zz_0"},   // no row
      {"p8:1", "zz_1"},   // the same peer again
      {"p7:1", "cb_2"},   // lost since
  };
  EXPECT_EQ(holders_not_recorded(m.connection(), sent), (std::vector<std::string>{"p9:1", "p8:1", "p7:1"}));
  EXPECT_TRUE(holders_not_recorded(m.connection(), {}).empty());
}

// The record is the connection's: a reopened manifest starts without one,
// and the database file holds none of it.
TEST_F(ReleasedHolders, ANewConnectionStartsUnwatched) {
  ASSERT_FALSE(watch_released_holders(m.connection()));
  m.delete_file("a");
  m = open_manifest(dir.path() / "manifest.db", std::nullopt);
  EXPECT_FALSE(watch_released_holders(m.connection()));
  EXPECT_TRUE(taken().empty());
  auto q = m.connection().prepare("SELECT COUNT(*) FROM main.sqlite_master WHERE name LIKE 'prune_released%'");
  ASSERT_TRUE(q.step());
  EXPECT_EQ(q.column_int64(0), 0);
}

}  // namespace
}  // namespace morvane::core
