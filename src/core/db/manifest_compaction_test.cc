#include "core/db/manifest_compaction.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/db/manifest.h"
#include "core/db/sqlite.h"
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

}  // namespace
}  // namespace morvane::core
