#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/crypto/crypto.h"
#include "core/db/manifest.h"
#include "testing/temp_root.h"

namespace morvane::core {
namespace {

using testing::TempDir;

std::string cid(const std::string& seed) { return blake3_hex(std::string_view(seed)); }

// A file of one chunk of 4 + 2 shards, shard i held by holders[i].
FileRecord file_of(const std::string& path, const std::string& seed, const std::vector<std::string>& holders) {
  FileRecord r;
  r.virtual_path = path;
  r.blake3_hash = std::string(64, 'b');
  const std::string id = cid(seed);
  r.chunks.push_back({id, 0, 100, false, std::string(24, 'f'), 116, 4, 2});
  for (size_t i = 0; i < holders.size(); ++i)
    r.shards.push_back({id + "_" + std::to_string(i), id, static_cast<uint8_t>(i), holders[i], std::nullopt});
  return r;
}

const std::string B = "192.0.2.2:7474", E = "192.0.2.5:7474", F = "192.0.2.6:7474";

class PlacementDue : public ::testing::Test {
 protected:
  PlacementDue() : m(open_manifest(dir.path() / "manifest.db", std::nullopt)) {}
  std::vector<std::string> due(int64_t now = 0) {
    std::vector<std::string> out;
    for (const auto& d : m.placement_due(now, 100)) out.push_back(d.virtual_path);
    return out;
  }
  TempDir dir;
  Manifest m;
};

// What notes a chunk: more shards here than its parity count (two sends
// failed), a row turned lost (a holder's loss shown), a row turned local
// past the count (a repair's send failed); a chunk within the rule is
// never noted.
TEST_F(PlacementDue, NotedWhenTheRuleBreaks) {
  m.insert_file(file_of("ok", "a", {B, B, E, E, "local", "local"}));
  m.insert_file(file_of("sends-failed", "b", {B, "local", E, "local", "local", "local"}));
  EXPECT_EQ(due(), std::vector<std::string>{"sends-failed"});

  m.insert_file(file_of("peer-gone", "c", {B, B, E, E, F, F}));
  EXPECT_EQ(m.mark_peer_shards_lost(F), 2u);
  m.insert_file(file_of("repaired-here", "d", {B, B, E, "local", F, "local"}));
  m.set_shard_peer(cid("d") + "_4", "local");
  EXPECT_EQ(due(), (std::vector<std::string>{"sends-failed", "peer-gone", "repaired-here"}));
  EXPECT_TRUE(m.placement_due(0, 100)[1].has_lost);
  EXPECT_EQ(m.count_files_placed_again(), 3u);
}

// A note goes when the chunk is within the rule again or is gone; one still
// out of it is put off and comes back when due; a new loss makes it due at
// once; notes survive a reopening of the manifest.
TEST_F(PlacementDue, SettledPutOffAndKept) {
  m.insert_file(file_of("f", "a", {B, "local", E, "local", "local", "local"}));
  m.insert_file(file_of("g", "b", {B, B, E, E, F, F}));
  m.mark_peer_shards_lost(F);
  const std::string a = cid("a"), b = cid("b");

  m.set_shard_peer(a + "_1", F);  // one moved: still three here
  EXPECT_EQ(m.settle_placement({a, b}, 0, 500, 800), 2u);
  EXPECT_TRUE(due(499).empty());
  EXPECT_EQ(due(500).size(), 2u);
  EXPECT_EQ(m.settle_placement({a}, 500, 500, 800), 1u);
  EXPECT_EQ(due(1299), std::vector<std::string>{"g"}) << "a waits twice as long, up to the most";
  EXPECT_EQ(due(1300).size(), 2u);

  m.set_shard_peer(b + "_4", "192.0.2.7:7474");  // one rebuilt elsewhere, one still lost
  m.defer_placement({b}, 900);
  m.set_shard_peer(b + "_0", "lost");  // a fresh loss: due again at once
  EXPECT_EQ(due(0), std::vector<std::string>{"g"});

  m = open_manifest(dir.path() / "manifest.db", std::nullopt);
  EXPECT_EQ(m.count_placement_due(), 2u);
  m.set_shard_peer(a + "_3", F);
  m.set_shard_peer(b + "_0", B);
  m.set_shard_peer(b + "_5", E);
  EXPECT_EQ(m.settle_placement({a, b}, 0, 500, 800), 0u);

  m.insert_file(file_of("h", "c", {"local", "local", "local", "local", "local", "local"}));
  m.delete_file("h");
  EXPECT_EQ(m.count_placement_due(), 0u) << "a removed chunk takes its note along";
}

// After a restore, rows held here whose shards are not on this disk turn
// lost; rows held elsewhere, or not named, stay.
TEST_F(PlacementDue, LocalRowsGoneFromDisk) {
  m.insert_file(file_of("f", "a", {B, B, E, E, "local", "local"}));
  const std::string a = cid("a");
  EXPECT_EQ(m.mark_local_shards_lost({a + "_4", a + "_0", "nothing_0"}), 1u);
  EXPECT_EQ(*m.shard_holder(a + "_4"), "lost");
  EXPECT_EQ(*m.shard_holder(a + "_0"), B);
  EXPECT_EQ(due(), std::vector<std::string>{"f"});
}

// Engine instructions `op` costs on `m` (counted in thousands).
template <class F>
uint64_t cost_of(Manifest& m, F op) {
  uint64_t ticks = 0;
  sqlite3_progress_handler(
      m.connection().raw(), 1000,
      [](void* n) {
        ++*static_cast<uint64_t*>(n);
        return 0;
      },
      &ticks);
  op();
  sqlite3_progress_handler(m.connection().raw(), 0, nullptr, nullptr);
  return ticks;
}

// What one file's shards cost to record, and a note to read and settle,
// does not grow with the rows held here or lost: a statement that took the
// holder's index walked all of them for each chunk.
TEST(PlacementDueCost, StaysFlatWithTheStoreSize) {
  std::vector<uint64_t> costs;
  for (int files : {200, 4000}) {
    TempDir dir;
    Manifest m = open_manifest(dir.path() / "manifest.db", std::nullopt);
    auto& c = m.connection();
    c.exec("BEGIN IMMEDIATE;");
    for (int i = 0; i < files; ++i) {
      const std::string id = cid("bulk" + std::to_string(i));
      c.execute("INSERT INTO files (virtual_path, real_size, blake3_hash, upload_date) VALUES (?1, 1, 'h', 0)",
                {"/bulk/" + std::to_string(i)});
      c.execute("INSERT INTO chunks (chunk_id, file_id, chunk_offset, original_size, is_compressed, nonce_hex, "
                "ciphertext_size, data_shards, parity_shards) VALUES (?1, ?2, 0, 1, 0, 'n', 1, 4, 2)",
                {id, c.last_insert_rowid()});
      for (int s = 0; s < 6; ++s) {
        c.execute("INSERT INTO shards (fragment_id, chunk_id, shard_index, peer_id) VALUES (?1, ?2, ?3, ?4)",
                  {id + "_" + std::to_string(s), id, int64_t{s}, std::string(s < 2 ? "local" : s < 4 ? "lost" : B)});
      }
    }
    c.exec("COMMIT;");
    const std::string a = cid("a");
    costs.push_back(cost_of(m, [&] {
      m.insert_file(file_of("f", "a", {B, "local", E, "local", "local", "local"}));
      m.placement_due(0, 10);
      m.mark_local_shards_lost({a + "_1"});
      m.settle_placement({a}, 0, 60, 3600);
    }));
  }
  EXPECT_LT(costs[1], costs[0] * 2 + 20) << costs[0] << " at 200 files";
}

}  // namespace
}  // namespace morvane::core

namespace morvane::core {
namespace {

// A note is kept by its chunk's first row: when the file of that row goes
// and another still uses the chunk, the note stays with it; with the last
// one it goes. Notes of an earlier build (kept by chunk id) are kept, with
// their tries and times.
TEST_F(PlacementDue, ANoteOutlivesTheRowItIsKeptByAndEarlierNotesAreKept) {
  m.insert_file(file_of("first", "a", {B, B, E, E, F, F}));
  m.insert_file(file_of("second", "a", {B, B, E, E, F, F}));
  m.mark_peer_shards_lost(F);
  EXPECT_EQ(due(), std::vector<std::string>{"first"});
  m.delete_file("first");
  EXPECT_EQ(due(), std::vector<std::string>{"second"});
  m.delete_file("second");
  EXPECT_EQ(m.count_placement_due(), 0u);
  auto count = [&](const char* sql) {
    auto q = m.connection().prepare(sql);
    q.step();
    return q.column_count(0);
  };
  EXPECT_EQ(count("SELECT COUNT(*) FROM placement_notes"), 0u);

  m.insert_file(file_of("kept", "k", {B, B, E, E, F, F}));
  m.insert_file(file_of("no-note", "n", {B, B, E, E, F, F}));
  m.execute_batch(
      "DROP VIEW placement_due; DROP TABLE placement_notes;"
      "CREATE TABLE placement_due (chunk_id TEXT PRIMARY KEY, attempts INTEGER NOT NULL DEFAULT 0, "
      "next_try INTEGER NOT NULL DEFAULT 0);"
      "CREATE INDEX idx_placement_due_next ON placement_due(next_try);"
      "INSERT INTO placement_due VALUES ('" + cid("k") + "', 3, 500), ('" + cid("gone") + "', 0, 0);");
  m = open_manifest(dir.path() / "manifest.db", std::nullopt);
  EXPECT_EQ(due(499), std::vector<std::string>{});
  EXPECT_EQ(due(500), std::vector<std::string>{"kept"});
  EXPECT_EQ(count("SELECT attempts FROM placement_due"), 3u);
  // A loss notes its chunk again, due at once.
  m.mark_peer_shards_lost(F);
  EXPECT_EQ(due(), (std::vector<std::string>{"kept", "no-note"}));
}

}  // namespace
}  // namespace morvane::core
