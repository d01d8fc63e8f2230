#include "core/db/shard_rows.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "core/db/manifest.h"
#include "core/db/shard_location.h"
#include "core/db/snapshot_blocks.h"
#include "core/db/sqlite.h"
#include "testing/temp_root.h"

namespace morvane::core {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kPeerB = "192.0.2.2:7474", kPeerC = "192.0.2.3:7474";
const std::string kIdB(64, 'b'), kIdC(64, 'c');

// One chunk of 4+2 shards: two kept here, two at each peer.
FileRecord spread_file(int i) {
  FileRecord r;
  r.virtual_path = "/d" + std::to_string(i / 100) + "/f" + std::to_string(i);
  r.real_size = 4600;
  r.blake3_hash = std::string(64, 'a');
  r.upload_date = 1700000000 + i;
  char hex[65];
  std::snprintf(hex, sizeof hex, "%064x", i + 1);
  const std::string chunk = hex;
  r.chunks.push_back({chunk, 0, 4600, true, std::string(24, '0'), 2100, 4, 2});
  for (uint8_t s = 0; s < 6; ++s) {
    const std::string frag = chunk + "_" + std::to_string(s);
    if (s % 3 == 0) r.shards.push_back({frag, chunk, s, "local", std::nullopt});
    if (s % 3 == 1) r.shards.push_back({frag, chunk, s, kPeerB, kIdB});
    if (s % 3 == 2) r.shards.push_back({frag, chunk, s, kPeerC, kIdC});
  }
  return r;
}

std::string checkpointed(Manifest& m, const fs::path& p) {
  m.connection().exec("PRAGMA wal_checkpoint(TRUNCATE);");
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The blocks of `after` a peer holding `before` is sent again.
size_t changed_blocks(const std::string& before, const std::string& after) {
  size_t n = 0;
  for (size_t off = 0; off < after.size(); off += kSnapshotBlockSize) {
    const size_t len = std::min<size_t>(kSnapshotBlockSize, after.size() - off);
    if (off + len > before.size() || std::memcmp(before.data() + off, after.data() + off, len) != 0) ++n;
  }
  return n;
}

// After a restore the shards this machine kept are gone: their rows turn
// lost, and the placement names the peers that took the rebuilt shards. A
// third of all rows change holder; the copy a peer holds changes in a few
// blocks, not in every block of the shard rows. No copy is noted as given
// back for the gone shards (there is none), and the rows read back right.
TEST(ShardRows, PlacingLostShardsAgainChangesAFewBlocksOfTheCopy) {
  TempDir dir;
  const fs::path p = dir.path() / "manifest.db";
  Manifest m = open_manifest(p, kKey);
  m.execute_batch("PRAGMA synchronous=OFF;");  // the copy's blocks are what is looked at
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) m.insert_file(spread_file(i));
  const std::string peer_copy = checkpointed(m, p);

  uint64_t marked = 0;
  for (int64_t after = 0;;) {
    const auto page = local_shards_after(m.connection(), after, 128);
    if (page.fragment_ids.empty()) break;
    marked += mark_local_lost(m.connection(), page.fragment_ids);
    after = page.last_row;
  }
  ASSERT_EQ(marked, 2u * kFiles);
  auto count = [&](const char* sql) {
    auto q = m.connection().prepare(sql);
    q.step();
    return q.column_count(0);
  };
  EXPECT_EQ(count("SELECT COUNT(*) FROM released"), 0u);
  for (;;) {
    const auto due = m.placement_due(1800000000, 64);
    if (due.empty()) break;
    std::vector<std::string> tried;
    for (const auto& d : due) {
      int n = 0;
      for (const auto& s : m.get_file(d.virtual_path).shards) {
        if (s.peer_id != "lost") continue;
        const bool b = n++ % 2 == 0;
        m.set_shard_holder(s.fragment_id, b ? kPeerB : kPeerC, b ? kIdB : kIdC);
      }
      tried.push_back(d.chunk_id);
    }
    m.settle_placement(tried, 1800000000, 3600, 86400);
  }
  EXPECT_EQ(m.count_shards_on_peer(kPeerB), 3u * kFiles);
  EXPECT_EQ(m.count_shards_on_peer(kPeerC), 3u * kFiles);
  EXPECT_EQ(m.count_shards_on_peer("lost"), 0u);
  EXPECT_EQ(m.get_file("/d1/f150").shards[0].crypto_peer_id, kIdB);

  const std::string placed = checkpointed(m, p);
  const size_t blocks = (placed.size() + kSnapshotBlockSize - 1) / kSnapshotBlockSize;
  const size_t changed = changed_blocks(peer_copy, placed);
  // With the holder on the wide rows, more than half the copy changed.
  EXPECT_LT(changed * 5, blocks) << changed << " of " << blocks << " blocks changed";
}

// The shard's holder written through its own table: a row of a name the
// manifest does not hold is reported, a holder pair is kept once, and a
// move by the address keeps each row's peer id.
TEST(ShardRows, HoldersAreSharedAndMovesKeepThePeerId) {
  TempDir dir;
  Manifest m = open_manifest(dir.path() / "manifest.db", kKey);
  m.insert_file(spread_file(0));
  m.insert_file(spread_file(1));
  auto& c = m.connection();
  auto count = [&](const char* sql) {
    auto q = c.prepare(sql);
    q.step();
    return q.column_count(0);
  };
  EXPECT_EQ(count("SELECT COUNT(*) FROM holders"), 3u);
  const std::string frag = spread_file(0).shards[1].fragment_id;
  EXPECT_FALSE(shard_rows::set_holder(c, "nothing_0", kPeerC, std::nullopt));
  EXPECT_TRUE(shard_rows::set_holder(c, frag, kPeerB, kIdB));  // as it was
  EXPECT_EQ(count("SELECT COUNT(*) FROM holders"), 3u);
  EXPECT_EQ(m.move_peer_shards(kPeerB, "198.51.100.9:7474"), 4u);
  EXPECT_EQ(m.shard_holder(frag), "198.51.100.9:7474");
  EXPECT_EQ(m.get_file(spread_file(0).virtual_path).shards[1].crypto_peer_id, kIdB);
  EXPECT_EQ(m.mark_peer_shards_lost(kPeerC), 4u);
  EXPECT_EQ(m.mark_peer_shards_lost(kPeerC), 0u);
  EXPECT_EQ(m.count_shards_on_peer("lost"), 4u);
  // A record written again over the rows names its own holders, and leaves
  // no holder row behind.
  m.insert_file(spread_file(0));
  EXPECT_EQ(m.shard_holder(frag), kPeerB);
  EXPECT_EQ(count("SELECT COUNT(*) FROM shards"), 12u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM shard_holders"), 12u);
}

}  // namespace
}  // namespace morvane::core
