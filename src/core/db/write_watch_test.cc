#include "core/db/write_watch.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/db/snapshot_blocks.h"
#include "core/db/sqlite.h"
#include "testing/real_env.h"
#include "testing/temp_root.h"

namespace morvane::core::sqlite {
namespace {

namespace fs = std::filesystem;

// A copy that takes from the database only the blocks its connections were
// seen to write (and from where it was cut short) stays the database byte
// for byte, through inserts, updates, deletes, checkpoints and a vacuum
// that shrinks the file; a small change is a few blocks.
TEST(WriteWatch, ACopyOfTheWrittenBlocksStaysTheDatabase) {
  env::Env& env = morvane::testing::real_env();
  morvane::testing::TempDir dir;
  const fs::path db = dir.path() / "data.db", copy = dir.path() / "copy.db";
  auto c = Connection::open(env, db);
  c.exec("PRAGMA journal_mode=WAL; CREATE TABLE t (id INTEGER PRIMARY KEY, v BLOB);");
  c.exec("PRAGMA wal_checkpoint(TRUNCATE);");
  const auto id = file_id(env, db);
  ASSERT_TRUE(id);
  watch_writes(*id);
  copy_changed_blocks(env, db, copy);
  uint64_t size = env.stat(db)->size;

  std::mt19937 rng(7);
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    const int op = round == 18 ? 4 : static_cast<int>(rng() % 4);
    switch (op) {
      case 0:
      case 1:
        c.exec("BEGIN");
        for (int i = 0; i < 50; ++i) {
          auto s = c.prepare("INSERT INTO t (v) VALUES (randomblob(?1))");
          s.bind(1, int64_t{100 + static_cast<int64_t>(rng() % 3000)});
          s.step();
        }
        c.exec("COMMIT");
        break;
      case 2: c.exec("UPDATE t SET v = randomblob(40) WHERE id % 7 = " + std::to_string(rng() % 7)); break;
      case 3: c.exec("DELETE FROM t WHERE id % 3 = " + std::to_string(rng() % 3)); break;
      case 4: c.exec("DELETE FROM t WHERE id % 2 = 0; VACUUM;"); break;
    }
    c.exec("PRAGMA wal_checkpoint(TRUNCATE);");
    const auto w = take_writes(*id);
    ASSERT_TRUE(w);
    uint64_t from = size;
    if (w->cut_to) from = std::min(from, *w->cut_to);
    copy_listed_blocks(env, db, copy, w->blocks, from / kWatchedBlock);
    size = env.stat(db)->size;
    ASSERT_EQ(env.read_file(copy, 64 << 20), env.read_file(db, 64 << 20));
  }
  // One row changed in a file of many blocks: a few of them.
  ASSERT_GT(size / kWatchedBlock, 40u);
  c.exec("UPDATE t SET v = x'01' WHERE id = (SELECT max(id) FROM t); PRAGMA wal_checkpoint(TRUNCATE);");
  const auto w = take_writes(*id);
  ASSERT_TRUE(w);
  EXPECT_LE(w->blocks.size(), 4u);
  unwatch_writes(*id);
  EXPECT_FALSE(take_writes(*id));
}

}  // namespace
}  // namespace morvane::core::sqlite
