#include "core/db/manifest_compaction.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "core/db/manifest.h"
#include "core/db/snapshot_blocks.h"
#include "core/db/sqlite.h"
#include "testing/real_env.h"
#include "testing/temp_root.h"

namespace morvane::core {
namespace {

// Removing most files leaves free pages past the bound; the rebuild gives
// them back, keeps every remaining row, and the file on disk follows.
TEST(ManifestCompaction, FreePagesPastTheBoundAreGivenBack) {
  morvane::testing::TempDir dir;
  const auto path = dir.path() / "manifest.db";
  const std::string key(64, 'k');
  auto m = open_manifest(path, std::string_view(key));
  m.execute_batch(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
      "INSERT INTO files (virtual_path, real_size, blake3_hash, upload_date) "
      "SELECT 'f' || i || hex(randomblob(300)), 1, '', 1 FROM n;");
  const auto full = manifest_space(m.connection());
  EXPECT_FALSE(needs_compaction(full, 16));
  m.execute_batch("DELETE FROM files WHERE id % 3 != 0;");
  m.connection().exec("PRAGMA wal_checkpoint(TRUNCATE);");
  const auto sparse = manifest_space(m.connection());
  EXPECT_EQ(sparse.pages, full.pages);
  ASSERT_TRUE(needs_compaction(sparse, 16)) << sparse.free_pages << " of " << sparse.pages;
  EXPECT_FALSE(needs_compaction(sparse, sparse.free_pages + 1));  // not below the least count

  const auto after = compact_manifest(m.connection());
  EXPECT_EQ(after.free_pages, 0u);
  EXPECT_LT(after.pages * 2, full.pages);
  EXPECT_EQ(std::filesystem::file_size(path), after.bytes());
  EXPECT_EQ(m.list_file_paths().size(), 1000u);
  m.close();
  EXPECT_EQ(open_manifest(path, std::string_view(key)).list_file_paths().size(), 1000u);
}

uint64_t auto_vacuum(sqlite::Connection& c) {
  auto q = c.prepare("PRAGMA auto_vacuum;");
  return q.step() ? static_cast<uint64_t>(q.column_int64(0)) : 0;
}

// A compaction writes about as many blocks of the file a snapshot is read
// off as it gives pages back: the pages it moved, not the whole file. A file
// made before the page maps is rebuilt once (every block changes) and
// compacts the cheap way after.
TEST(ManifestCompaction, WritesOnlyThePagesItMoves) {
  env::Env& env = morvane::testing::real_env();
  const std::string key(64, 'k');
  for (const bool made_before_the_maps : {false, true}) {
    SCOPED_TRACE(made_before_the_maps ? "made before the maps" : "new");
    morvane::testing::TempDir dir;
    const auto path = dir.path() / "manifest.db";
    const auto copy = dir.path() / "copy.db";
    if (made_before_the_maps) {
      auto c = sqlite::Connection::open(env, path);
      c.key(key);
      c.exec(fmt::format("PRAGMA kdf_iter = {};", manifest_kdf_iterations()));
      c.exec("PRAGMA auto_vacuum = NONE; CREATE TABLE early (x);");
    }
    auto m = open_manifest(env, path, std::string_view(key));
    EXPECT_EQ(auto_vacuum(m.connection()), made_before_the_maps ? 0u : 2u);
    int64_t next = 1;
    uint64_t rows = 0;
    // Adds 3000 files, removes a contiguous third of all rows from the new
    // ones (a folder), copies the file as a snapshot would, compacts, and
    // answers the blocks the next copy writes per page given back.
    auto round = [&] {
      m.execute_batch(fmt::format(
          "WITH RECURSIVE n(i) AS (SELECT {0} UNION ALL SELECT i + 1 FROM n WHERE i < {1}) "
          "INSERT INTO files (virtual_path, real_size, blake3_hash, upload_date) "
          "SELECT 'f' || i || hex(randomblob(300)), 1, '', 1 FROM n;",
          next, next + 2999));
      rows += 3000;
      const uint64_t removed = rows / 3;
      m.execute_batch(fmt::format("DELETE FROM files WHERE id BETWEEN {} AND {};", next + 300, next + 299 + removed));
      rows -= removed;
      next += 3000;
      m.connection().exec("PRAGMA wal_checkpoint(TRUNCATE);");
      copy_changed_blocks(env, path, copy);
      const auto sparse = manifest_space(m.connection());
      EXPECT_TRUE(needs_compaction(sparse, 16)) << sparse.free_pages << " of " << sparse.pages;
      const auto after = compact_manifest(m.connection());
      EXPECT_EQ(after.free_pages, 0u);
      EXPECT_LE(after.pages, sparse.pages - sparse.free_pages);
      EXPECT_EQ(std::filesystem::file_size(path), after.bytes());
      const uint64_t written = copy_changed_blocks(env, path, copy);
      EXPECT_EQ(std::filesystem::file_size(copy), after.bytes());
      return static_cast<double>(written / after.page_size) / static_cast<double>(sparse.pages - after.pages);
    };
    const double first = round();
    EXPECT_EQ(auto_vacuum(m.connection()), 2u);
    if (made_before_the_maps) {
      EXPECT_GT(first, 1.5);  // the one rebuild: the whole file, twice what it gave back
      EXPECT_LT(round(), 1.25);
    } else {
      EXPECT_LT(first, 1.25);
    }
    m.close();
    EXPECT_EQ(open_manifest(env, path, std::string_view(key)).list_file_paths().size(), rows);
  }
}

}  // namespace
}  // namespace morvane::core
