#include "core/db/manifest.h"
#include "core/db/sqlite_log.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "core/crypto/crypto.h"
#include "core/db/manifest_internal.h"
#include "testing/temp_root.h"

namespace morvane::core {
namespace {

using testing::TempDir;

std::string chunk_id_for(const std::string& seed) { return blake3_hex(std::string_view(seed)); }

// A file with one chunk per entry of `holders`; each chunk gets one shard per
// holder text of that entry.
FileRecord make_file(const std::string& path, uint64_t size,
                     const std::vector<std::vector<std::string>>& holders,
                     const std::string& tag = "", uint8_t data_shards = 2) {
  FileRecord r;
  r.virtual_path = path;
  r.real_size = size;
  r.blake3_hash = std::string(64, 'b');
  r.upload_date = 1000;
  for (size_t c = 0; c < holders.size(); ++c) {
    const std::string cid = chunk_id_for(path + tag + std::to_string(c));
    r.chunks.push_back({cid, c * 100, 100, false, std::string(24, 'f'), 116, data_shards,
                        static_cast<uint8_t>(holders[c].size() - data_shards)});
    for (size_t s = 0; s < holders[c].size(); ++s) {
      r.shards.push_back({cid + "_" + std::to_string(s), cid, static_cast<uint8_t>(s),
                          holders[c][s], "peer-" + holders[c][s]});
    }
  }
  return r;
}

std::vector<std::string> paths_of(const std::vector<FileEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.virtual_path);
  return out;
}

class ManifestTest : public ::testing::Test {
 protected:
  // Plain (unkeyed) opens keep these tests fast; the operations are the same.
  ManifestTest() : m(open_manifest(dir.path() / "manifest.db", std::nullopt)) {}

  uint64_t count(const char* sql) {
    auto s = m.connection().prepare(sql);
    s.step();
    return s.column_count(0);
  }
  int64_t file_id(const char* path) {
    auto s = m.connection().prepare("SELECT id FROM files WHERE virtual_path = ?1");
    s.bind(1, path);
    EXPECT_TRUE(s.step());
    return s.column_int64(0);
  }

  TempDir dir;
  Manifest m;
};

// ---- listing ----

TEST_F(ManifestTest, ListDirNormalisesTheDirectory) {
  m.insert_file(make_file("docs/a.txt", 1000, {{"local", "local"}}));
  m.insert_file(make_file("docs/b.txt", 5, {}));
  m.insert_file(make_file("x", 7, {{"local", "local"}, {"local", "local"}}));
  const auto root = m.list_dir("");
  EXPECT_EQ(paths_of(root), (std::vector<std::string>{"docs", "x"}));
  for (const char* d : {"/", "///"}) EXPECT_EQ(m.list_dir(d), root) << d;
  EXPECT_EQ(m.list_dir("docs/"), m.list_dir("docs"));
  EXPECT_EQ(paths_of(m.list_dir("docs")), (std::vector<std::string>{"docs/a.txt", "docs/b.txt"}));
  EXPECT_TRUE(m.list_dir("/docs").empty());
  EXPECT_EQ(root[1], (FileEntry{"x", 7, 2, 1000, false}));
  EXPECT_EQ(m.list_dir("docs")[0].chunks_count, 1u);
}

// A directory's size is the sum of the files below it, at every depth; its
// date is the first row's (its own row when it has one).
TEST_F(ManifestTest, DirectorySizeIsTheSumOfWhatItHolds) {
  FileRecord a = make_file("docs/a.txt", 1000, {{"local"}});
  a.upload_date = 111;
  m.insert_file(a);
  m.insert_file(make_file("docs/b.txt", 2, {}));
  m.insert_file(make_file("docs/sub/c.txt", 30, {}));
  m.insert_file(make_file("empty/nothing", 0, {}));
  EXPECT_EQ(m.list_dir(""), (std::vector<FileEntry>{{"docs", 1032, 0, 111, true}, {"empty", 0, 0, 1000, true}}));
  EXPECT_EQ(m.list_dir("docs")[2], (FileEntry{"docs/sub", 30, 0, 1000, true}));
  m.create_dir_entry("docs");
  m.create_dir_entry("docs/sub/deeper");
  const auto with_row = m.list_dir("");
  ASSERT_EQ(with_row.size(), 2u);
  EXPECT_EQ(with_row[0].size, 1032u);
  EXPECT_NE(with_row[0].upload_date, 111);
  EXPECT_TRUE(with_row[0].is_dir);
  // A file whose name other rows use as a directory keeps its own size.
  m.insert_file(make_file("f", 3, {{"local"}}));
  m.insert_file(make_file("f/x", 100, {}));
  EXPECT_EQ(m.stat_file("f").size, 3u);
  EXPECT_EQ(m.list_dir("").back(), (FileEntry{"f", 3, 1, 1000, false}));
}

TEST_F(ManifestTest, ListDirOrderAndPrefixRules) {
  m.insert_file(make_file("a/x", 1, {}));
  m.insert_file(make_file("a-b", 1, {}));
  // The hyphen sorts before the slash.
  EXPECT_EQ(paths_of(m.list_dir("")), (std::vector<std::string>{"a-b", "a"}));

  m.insert_file(make_file("f", 3, {{"local"}}));
  m.insert_file(make_file("f/x", 1, {}));
  const auto root = m.list_dir("");
  const auto f = std::find_if(root.begin(), root.end(), [](auto& e) { return e.virtual_path == "f"; });
  ASSERT_NE(f, root.end());
  EXPECT_FALSE(f->is_dir);  // the file row sorts first
  EXPECT_EQ(f->chunks_count, 1u);

  m.create_dir_entry("docs");
  m.insert_file(make_file("docs/in", 1, {}));
  m.insert_file(make_file("docs2/x", 1, {}));
  m.insert_file(make_file("docs/sub/deep", 1, {}));
  EXPECT_EQ(paths_of(m.list_dir("docs")), (std::vector<std::string>{"docs/in", "docs/sub"}));
  EXPECT_TRUE(m.list_dir("docs")[1].is_dir);
}

TEST_F(ManifestTest, ListFilePathsSkipsDirectories) {
  m.create_dir_entry("d");
  m.insert_file(make_file("b", 1, {}));
  m.insert_file(make_file("a", 1, {}));
  EXPECT_EQ(m.list_file_paths(), (std::vector<std::string>{"a", "b"}));
}

// ---- records ----

TEST_F(ManifestTest, GetFileReturnsWhatWasInserted) {
  FileRecord r = make_file("f", 300, {{"local", "192.0.2.1:7474", "lost"}, {"local", "local"}});
  r.shards[0].crypto_peer_id = std::nullopt;
  r.chunks[0].is_compressed = true;
  r.inbox_path = "/ignored";
  m.insert_file(r);
  r.inbox_path = std::nullopt;
  EXPECT_EQ(m.get_file("f"), r);
}

// The replaced version's shard rows go with its chunk rows.
TEST_F(ManifestTest, ReinsertReplacesRowChunksAndShards) {
  m.insert_file(make_file("f", 1, {{"local", "local"}}, "v1"));
  const int64_t first_id = file_id("f");
  m.insert_file(make_file("f", 2, {{"local", "local", "local"}}, "v2"));
  EXPECT_GT(file_id("f"), first_id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM files"), 1u);
  EXPECT_EQ(m.get_file("f").chunks.size(), 1u);
  EXPECT_EQ(m.get_file("f").shards.size(), 3u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM shards"), 3u);
}

TEST_F(ManifestTest, FailedInsertLeavesNothingBehind) {
  m.insert_file(make_file("keep", 1, {{"local"}}));
  const FileRecord bad = make_file("bad", 1, {{"local", "local"}, {"local", "local"}});
  m.execute_batch(
      "CREATE TRIGGER refuse BEFORE INSERT ON shard_rows WHEN NEW.fragment_id = '" +
      bad.shards.back().fragment_id + "' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  try {
    m.insert_file(bad);
    FAIL();
  } catch (const ManifestError& e) {
    EXPECT_EQ(std::string(e.what()), "SQLite error: refused");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM files"), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM shards"), 1u);
}

TEST_F(ManifestTest, InboxMarksFollowTheFile) {
  m.insert_file(make_file("q", 10, {{"local", "local"}}, "old"));
  m.queue_inbox_file("q", 42, "/inbox/abc.inbox");
  m.queue_inbox_file("r", 7, "/inbox/def.inbox");
  m.create_dir_entry("d");
  auto inbox = m.list_inbox_files();
  std::sort(inbox.begin(), inbox.end());
  EXPECT_EQ(inbox, (std::vector<std::pair<std::string, std::string>>{
                       {"q", "/inbox/abc.inbox"}, {"r", "/inbox/def.inbox"}}));

  const FileRecord queued = m.get_file("q");
  EXPECT_EQ(queued.inbox_path, "/inbox/abc.inbox");
  EXPECT_EQ(queued.real_size, 42u);
  EXPECT_EQ(queued.blake3_hash, "");
  EXPECT_TRUE(queued.chunks.empty());
  EXPECT_TRUE(queued.shards.empty());
  EXPECT_EQ(m.stat_file("q").chunks_count, 0u);
  // The replaced file's shard rows went with its chunks.
  EXPECT_EQ(count("SELECT COUNT(*) FROM shards"), 0u);

  m.clear_inbox_path("r");
  m.clear_inbox_path("nothing-here");
  m.insert_file(make_file("q", 42, {{"local"}}));
  EXPECT_TRUE(m.list_inbox_files().empty());
  EXPECT_EQ(m.get_file("q").inbox_path, std::nullopt);

  m.delete_file("r");
  EXPECT_EQ(count("SELECT COUNT(*) FROM shards"), 1u);
}

// An upload of a queued file is recorded only while the row still names
// the inbox file it read; otherwise the newer row stands, and the answer
// tells whether any row still names that inbox file.
TEST_F(ManifestTest, QueuedUploadRecordsOnlyOverItsOwnInboxRow) {
  m.queue_inbox_file("q", 10, "/inbox/1.inbox");
  EXPECT_EQ(m.record_queued_upload(make_file("q", 10, {{"local"}}), "/inbox/1.inbox"),
            QueuedRecord::Recorded);
  EXPECT_EQ(m.get_file("q").inbox_path, std::nullopt);
  EXPECT_EQ(m.get_file("q").chunks.size(), 1u);

  m.queue_inbox_file("q", 20, "/inbox/2.inbox");
  m.queue_inbox_file("q", 30, "/inbox/3.inbox");  // queued again meanwhile
  EXPECT_EQ(m.record_queued_upload(make_file("q", 20, {{"local"}}), "/inbox/2.inbox"),
            QueuedRecord::InboxUnused);
  EXPECT_EQ(m.get_file("q").inbox_path, "/inbox/3.inbox");
  EXPECT_EQ(m.get_file("q").real_size, 30u);

  m.rename_file("q", "moved");  // the renamed row still names its inbox file
  EXPECT_EQ(m.record_queued_upload(make_file("q", 30, {{"local"}}), "/inbox/3.inbox"),
            QueuedRecord::InboxStillQueued);
  EXPECT_EQ(m.list_inbox_files(),
            (std::vector<std::pair<std::string, std::string>>{{"moved", "/inbox/3.inbox"}}));
  EXPECT_THROW(m.get_file("q"), ManifestError);
}

// A batch of queued uploads is judged file by file in one transaction: a
// file whose statements fail is left queued with nothing of it written,
// one queued again meanwhile stands, and the others are recorded.
TEST_F(ManifestTest, QueuedUploadBatchRecordsEachFileOnItsOwnMerits) {
  for (const char* p : {"a", "b", "c", "d"}) {
    m.queue_inbox_file(p, 10, std::string("/inbox/") + p + ".inbox");
  }
  m.queue_inbox_file("c", 30, "/inbox/c2.inbox");  // queued again meanwhile
  const FileRecord a = make_file("a", 10, {{"local"}}), b = make_file("b", 10, {{"local", "local"}}),
                   c = make_file("c", 10, {{"local"}}), d = make_file("d", 10, {{"local"}});
  m.execute_batch("CREATE TRIGGER refuse BEFORE INSERT ON shard_rows WHEN NEW.fragment_id = '" +
                  b.shards.back().fragment_id + "' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  const auto results = m.record_queued_uploads({{&a, "/inbox/a.inbox"},
                                                {&b, "/inbox/b.inbox"},
                                                {&c, "/inbox/c.inbox"},
                                                {&d, "/inbox/d.inbox"}});
  ASSERT_EQ(results.size(), 4u);
  EXPECT_FALSE(results[0].error);
  EXPECT_EQ(results[0].outcome, QueuedRecord::Recorded);
  ASSERT_TRUE(results[1].error);
  try {
    std::rethrow_exception(results[1].error);
  } catch (const ManifestError& e) {
    EXPECT_EQ(std::string(e.what()), "SQLite error: refused");
  }
  EXPECT_FALSE(results[2].error);
  EXPECT_EQ(results[2].outcome, QueuedRecord::InboxUnused);
  EXPECT_FALSE(results[3].error);
  EXPECT_EQ(results[3].outcome, QueuedRecord::Recorded);

  EXPECT_EQ(m.get_file("a"), a);
  EXPECT_EQ(m.get_file("d"), d);
  auto queued = m.list_inbox_files();
  std::sort(queued.begin(), queued.end());
  EXPECT_EQ(queued, (std::vector<std::pair<std::string, std::string>>{
                        {"b", "/inbox/b.inbox"}, {"c", "/inbox/c2.inbox"}}));
  // Nothing of the refused file: no chunk or shard row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM shards"), 2u);
}

// A direct upload is recorded only over the row it found when it began (or
// the free path): a version queued, pushed or renamed there meanwhile stands.
TEST_F(ManifestTest, DirectUploadRecordsOnlyOverTheRowItStartedFrom) {
  EXPECT_EQ(m.row_id("f"), std::nullopt);
  EXPECT_TRUE(m.record_upload_over(make_file("f", 10, {{"local"}}), std::nullopt));
  const auto first = m.row_id("f");
  ASSERT_TRUE(first);

  m.queue_inbox_file("f", 20, "/inbox/1.inbox");  // queued meanwhile
  EXPECT_NE(m.row_id("f"), first);
  EXPECT_FALSE(m.record_upload_over(make_file("f", 30, {{"local"}}, "b"), first));
  EXPECT_EQ(m.get_file("f").inbox_path, "/inbox/1.inbox");
  EXPECT_EQ(m.get_file("f").real_size, 20u);

  const auto queued = m.row_id("f");
  m.rename_file("f", "g");  // the path became free meanwhile
  EXPECT_FALSE(m.record_upload_over(make_file("f", 30, {{"local"}}, "c"), queued));
  EXPECT_THROW(m.get_file("f"), ManifestError);
  EXPECT_EQ(m.row_id("g"), queued);  // a rename keeps the row

  EXPECT_TRUE(m.record_upload_over(make_file("g", 40, {{"local"}}, "d"), queued));
  EXPECT_EQ(m.get_file("g").real_size, 40u);
  EXPECT_EQ(m.get_file("g").inbox_path, std::nullopt);
}

// Names where a new entry would be out of the mount's reach: below a stored
// file, or (for a new file) on a directory row or above stored entries.
TEST_F(ManifestTest, UnreachableNames) {
  m.insert_file(make_file("n/x", 1, {{"local"}}));
  m.create_dir_entry("n/d");
  m.insert_file(make_file("n/i/f", 1, {{"local"}}));  // n/i: a directory by its entries only
  struct Case {
    std::string path;
    bool file;
    std::string leaving;
    std::optional<std::string> clash;
  };
  const Case cases[] = {
      {"n/x/y", true, "", "Not a directory: n/x"},
      {"n/x/y/z", false, "", "Not a directory: n/x"},
      {"n/d", true, "", "Is a directory: n/d"},
      {"n/i", true, "", "Is a directory: n/i"},
      {"n/x", true, "", std::nullopt},        // replaces the stored file
      {"n/d", false, "", std::nullopt},       // a directory where one is
      {"n/i/g", true, "", std::nullopt},
      {"n/d/new", true, "", std::nullopt},
      {"n/x/y", true, "n/x", std::nullopt},   // n/x moves there itself
      {"n/i", true, "n/i/f", std::nullopt},   // the only entry below moves up
      {"n/i", true, "n/x", "Is a directory: n/i"},
      {"other", true, "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(m.unreachable_name(c.path, c.file, c.leaving), c.clash) << c.path << " " << c.leaving;
  }
}

TEST_F(ManifestTest, StatAndGetOfDirectoriesAndMissingPaths) {
  m.create_dir_entry("d");
  EXPECT_EQ(m.stat_file("d").is_dir, true);
  EXPECT_EQ(m.stat_file("d").chunks_count, 0u);
  for (const char* p : {"d", "missing"}) {
    try {
      m.get_file(p);
      FAIL() << p;
    } catch (const ManifestError& e) {
      EXPECT_EQ(e.kind(), ManifestError::Kind::NotFound);
      EXPECT_EQ(std::string(e.what()), std::string("File not found: ") + p);
    }
  }
  EXPECT_THROW(m.stat_file("missing"), ManifestError);
}

TEST_F(ManifestTest, CreateDirOnAnExistingFileChangesNothing) {
  const FileRecord f = make_file("f", 5, {{"local"}});
  m.insert_file(f);
  m.create_dir_entry("f");
  EXPECT_EQ(m.get_file("f"), f);
  EXPECT_FALSE(m.stat_file("f").is_dir);
}

TEST_F(ManifestTest, ColumnValuesOutOfRangeAreErrors) {
  m.insert_file(make_file("f", 5, {{"local", "local"}}));
  m.execute_batch("UPDATE chunks SET data_shards = 300;");
  try {
    m.get_file("f");
    FAIL();
  } catch (const ManifestError& e) {
    EXPECT_EQ(e.kind(), ManifestError::Kind::Sqlite);
  }
  m.execute_batch("UPDATE chunks SET data_shards = 2; UPDATE shards SET shard_index = 'x';");
  EXPECT_THROW(m.get_file("f"), ManifestError);
  m.execute_batch("UPDATE shards SET shard_index = 0; UPDATE files SET is_dir = 5000000000;");
  try {
    m.stat_file("f");
    FAIL();
  } catch (const ManifestError& e) {
    EXPECT_EQ(e.kind(), ManifestError::Kind::NotFound);  // a failed lookup reads as missing
  }
  EXPECT_THROW(m.list_dir(""), ManifestError);
}

// ---- rename ----

TEST_F(ManifestTest, RenameOfAFileMovesOnlyItsRow) {
  m.insert_file(make_file("a", 5, {{"local"}}));
  m.insert_file(make_file("a/x", 5, {}));
  m.rename_file("a", "b");
  EXPECT_EQ(m.list_file_paths(), (std::vector<std::string>{"a/x", "b"}));
  EXPECT_EQ(m.get_file("b").chunks.size(), 1u);
}

TEST_F(ManifestTest, RenameRefusals) {
  m.insert_file(make_file("a", 1, {}));
  m.insert_file(make_file("b", 1, {}));
  try {
    m.rename_file("missing", "c");
    FAIL();
  } catch (const ManifestError& e) {
    EXPECT_EQ(std::string(e.what()), "File not found: missing");
  }
  // A taken name is refused without a failed statement, which the engine
  // would log as a fault: every save over a stored file meets this.
  static std::vector<std::string> engine_lines;
  engine_lines.clear();
  core::sqlite::set_library_log([](int, const char* line) { engine_lines.emplace_back(line); });
  try {
    m.rename_file("a", "b");
    FAIL();
  } catch (const ManifestError& e) {
    EXPECT_EQ(e.kind(), ManifestError::Kind::Sqlite);
    EXPECT_EQ(std::string(e.what()), "SQLite error: UNIQUE constraint failed: files.virtual_path");
  }
  core::sqlite::set_library_log(nullptr);
  EXPECT_TRUE(engine_lines.empty()) << engine_lines.front();
  EXPECT_EQ(m.list_file_paths(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(ManifestTest, RenameOfADirectoryMovesEverythingBelowIt) {
  m.create_dir_entry("docs");
  m.insert_file(make_file("docs/a", 1, {{"local"}}));
  m.create_dir_entry("docs/sub");
  m.insert_file(make_file("docs/sub/b", 1, {}));
  m.insert_file(make_file("docs2/c", 1, {}));
  m.insert_file(make_file("docsx", 1, {}));
  m.rename_file("docs", "papers");
  EXPECT_EQ(m.list_file_paths(),
            (std::vector<std::string>{"docs2/c", "docsx", "papers/a", "papers/sub/b"}));
  EXPECT_TRUE(m.stat_file("papers").is_dir);
  EXPECT_TRUE(m.stat_file("papers/sub").is_dir);
  EXPECT_THROW(m.stat_file("docs"), ManifestError);
  EXPECT_EQ(m.get_file("papers/a").chunks.size(), 1u);
}

TEST_F(ManifestTest, DirectoryRenameTakesNamesLiterally) {
  // Wildcard characters in names must not match other rows.
  m.create_dir_entry("a_%");
  m.insert_file(make_file("a_%/x", 1, {}));
  m.insert_file(make_file("abc/y", 1, {}));
  m.insert_file(make_file("a_%z/w", 1, {}));
  m.rename_file("a_%", "n");
  EXPECT_EQ(m.list_file_paths(), (std::vector<std::string>{"a_%z/w", "abc/y", "n/x"}));
}

TEST_F(ManifestTest, DirectoryRenameIsRefusedWholeWhenAnyTargetExists) {
  m.create_dir_entry("src");
  m.insert_file(make_file("src/a", 1, {}));
  m.insert_file(make_file("src/b", 1, {}));
  m.insert_file(make_file("dst/b", 1, {}));
  EXPECT_THROW(m.rename_file("src", "dst"), ManifestError);
  EXPECT_EQ(m.list_file_paths(), (std::vector<std::string>{"dst/b", "src/a", "src/b"}));
  // A directory into itself is refused too.
  EXPECT_THROW(m.rename_file("src", "src/inner"), ManifestError);
  EXPECT_TRUE(m.stat_file("src").is_dir);
}

TEST_F(ManifestTest, DirectoryRenameUpTheTree) {
  // a/b -> a makes a/b/b become a/b while a/b itself moves: no collision.
  m.create_dir_entry("a/b");
  m.create_dir_entry("a/b/b");
  m.insert_file(make_file("a/b/b/f", 1, {}));
  m.rename_file("a/b", "a");
  EXPECT_TRUE(m.stat_file("a").is_dir);
  EXPECT_TRUE(m.stat_file("a/b").is_dir);
  EXPECT_EQ(m.list_file_paths(), std::vector<std::string>{"a/b/f"});
}

// ---- delete ----

TEST_F(ManifestTest, DeleteReturnsEveryShardAndSweepsOrphans) {
  m.insert_file(make_file("f", 5, {{"local", "192.0.2.1:7474"}, {"lost", "local"}}));
  m.insert_file(make_file("g", 5, {{"local"}}));
  std::vector<std::string> expected;
  for (const auto& sh : m.get_file("f").shards) expected.push_back(sh.fragment_id);
  auto ids = m.delete_file("f");
  std::sort(ids.begin(), ids.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids, expected);  // local and lost holders included
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM shards"), 1u);  // g's shard only
  try {
    m.delete_file("f");
    FAIL();
  } catch (const ManifestError& e) {
    EXPECT_EQ(std::string(e.what()), "File not found: f");
  }
}

TEST_F(ManifestTest, DeletingADirectoryRowLeavesItsEntries) {
  m.create_dir_entry("d");
  m.insert_file(make_file("d/x", 1, {}));
  EXPECT_TRUE(m.delete_file("d").empty());
  EXPECT_EQ(m.list_file_paths(), std::vector<std::string>{"d/x"});
}

// ---- shard placement and holders ----

TEST_F(ManifestTest, HolderQueries) {
  const std::string peer = "192.0.2.1:7474";
  m.insert_file(make_file("f", 5, {{"local", peer, "198.51.100.2:7474", "lost"}}));
  m.execute_batch(
      "INSERT INTO shards (fragment_id, chunk_id, shard_index, peer_id) "
      "VALUES ('orphan_0', 'orphan', 0, '192.0.2.1:7474');");
  EXPECT_EQ(m.count_shards_on_peer(peer), 2u);  // the orphan counts
  EXPECT_EQ(m.last_upload_on_peer(peer), 1000);
  EXPECT_EQ(m.last_upload_on_peer("203.0.113.9:1"), std::nullopt);
  EXPECT_EQ(m.list_remote_shards().size(), 3u);
  EXPECT_EQ(m.list_remote_shards_of_file("f").size(), 2u);
  EXPECT_TRUE(m.list_remote_shards_of_file("missing").empty());
  EXPECT_EQ(m.list_local_fragment_ids().size(), 1u);

  const auto impact = m.list_files_on_peer(peer);
  ASSERT_EQ(impact.affected_files.size(), 1u);  // the orphan is not a file
  EXPECT_EQ(impact.total_shards, 1u);

  const std::string moved = m.get_file("f").shards[1].fragment_id;
  m.set_shard_peer(moved, "203.0.113.5:7474");
  m.set_shard_peer("no_such", "x");
  EXPECT_EQ(m.get_file("f").shards[1].peer_id, "203.0.113.5:7474");
  EXPECT_EQ(m.get_file("f").shards[1].crypto_peer_id, "peer-" + peer);

  EXPECT_EQ(m.mark_peer_shards_lost(peer), 1u);
  EXPECT_EQ(m.mark_peer_shards_lost(peer), 0u);
  EXPECT_EQ(m.count_shards_on_peer(peer), 0u);
  for (const auto& [id, holder] : m.list_remote_shards()) EXPECT_NE(holder, peer);
}

// A share of the shards kept here: the files whose parity shard (index at
// least the data count) is among the share's rows, and of those only the
// ones whose chunk the test takes, told every holder of the chunk.
TEST_F(ManifestTest, LocalParityShareListsTheFilesOfItsRows) {
  const std::string peer = "192.0.2.1:7474";
  m.insert_file(make_file("a", 5, {{"local", "local", "local"}}));  // rows 1-3, parity at 3
  m.insert_file(make_file("b", 5, {{"local", "local", peer}}));     // rows 4-6, parity on the peer
  m.insert_file(make_file("c", 5, {{"local", peer, "local"}}));     // rows 7-9, parity at 9
  const auto paths = [&](int64_t after, size_t rows, const Manifest::ChunkTest& movable = {}) {
    return m.local_parity_share(after, rows, 2, std::numeric_limits<int64_t>::max(), movable).paths;
  };
  using Paths = std::vector<std::string>;
  EXPECT_EQ(paths(0, 100), (Paths{"a", "c"}));
  EXPECT_EQ(paths(0, 2), Paths{});  // a's data shards only
  const auto share = m.local_parity_share(0, 3, 2);
  EXPECT_EQ(share.paths, Paths{"a"});
  EXPECT_EQ(share.rows, 3u);
  EXPECT_FALSE(share.reached_end);
  EXPECT_TRUE(m.local_parity_share(share.last_id, 100, 2).reached_end);
  EXPECT_EQ(paths(share.last_id, 100), Paths{"c"});
  EXPECT_EQ(m.local_parity_share(0, 100, 2, share.last_id).paths, Paths{"a"});  // up to a's rows
  // The test sees every holder of the chunk and its parity count.
  std::vector<std::pair<Paths, uint32_t>> told;
  const auto on_peer = [&](const Paths& holders, uint32_t parity) {
    told.emplace_back(holders, parity);
    return std::find(holders.begin(), holders.end(), peer) == holders.end();
  };
  EXPECT_EQ(paths(0, 100, on_peer), Paths{"a"});
  std::sort(told.begin(), told.end());
  std::vector<std::pair<Paths, uint32_t>> expected{{{"local", "local", "local"}, 1}, {{"local", peer, "local"}, 1}};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(told, expected);
}

// A shard picked from a random row on: always one of the peer's, every one
// of them can come up, wherever the pick lands (before the peer's first row,
// after its last); a row of no file gives nothing, a peer without rows too.
TEST_F(ManifestTest, ShardOnPeerNearAPick) {
  const std::string a = "192.0.2.1:7474", b = "192.0.2.2:7474";
  for (int i = 0; i < 5; ++i) m.insert_file(make_file("f" + std::to_string(i), 5, {{b, a, b}, {b, b, b}}));
  std::set<std::string> seen;
  for (uint64_t pick = 0; pick < 200; ++pick) {
    const auto s = m.file_shard_on_peer_near(a, pick);
    ASSERT_TRUE(s) << pick;
    EXPECT_EQ(s->shard.peer_id, a);
    EXPECT_EQ(s->chunk.chunk_id, s->shard.chunk_id);
    seen.insert(s->shard.fragment_id);
  }
  EXPECT_EQ(seen.size(), 5u);
  EXPECT_FALSE(m.file_shard_on_peer_near("203.0.113.1:1", 7));
  m.execute_batch(
      "DELETE FROM shards WHERE peer_id = '192.0.2.1:7474';"
      "INSERT INTO shards (fragment_id, chunk_id, shard_index, peer_id) "
      "VALUES ('orphan_0', 'orphan', 0, '192.0.2.1:7474');");
  EXPECT_FALSE(m.file_shard_on_peer_near(a, 3));
}

TEST_F(ManifestTest, LastUploadIgnoresShardsWithoutAFile) {
  m.execute_batch(
      "INSERT INTO shards (fragment_id, chunk_id, shard_index, peer_id) "
      "VALUES ('orphan_0', 'orphan', 0, 'p:1');");
  EXPECT_EQ(m.last_upload_on_peer("p:1"), std::nullopt);
  EXPECT_EQ(m.list_files_on_peer("p:1"), (PeerRemoveImpact{"p:1", 0, {}, 0}));
}

TEST_F(ManifestTest, PeerRemoveImpactJudgesEachChunkByItsOwnDataShards) {
  const std::string p = "192.0.2.1:7474";
  // n shards of 14 at the address, the rest elsewhere.
  auto holders = [&](int on_peer, int total = 14) {
    std::vector<std::string> h(total, "198.51.100.7:7474");
    for (int i = 0; i < on_peer; ++i) h[i] = p;
    return h;
  };
  m.insert_file(make_file("z-risky", 100, {holders(5)}, "", 10));
  m.insert_file(make_file("y-fine", 200, {holders(4)}, "", 10));
  m.insert_file(make_file("a-risky", 300, {holders(14)}, "", 10));
  // 4+2 in two chunks: losing one shard of each leaves 5 of the 4 needed.
  m.insert_file(make_file("b-small", 50, {holders(1, 6), holders(1, 6)}, "", 4));
  // Two 10+4 chunks, one untouched and one that loses 5: summed over the
  // file there would be 23 survivors, but the second chunk has only 9.
  m.insert_file(make_file("c-split", 60, {holders(0), holders(5)}, "", 10));
  // Lost rows survive nowhere.
  auto lost = holders(4);
  lost[13] = "lost";
  m.insert_file(make_file("d-lost", 70, {lost}, "", 10));

  const auto impact = m.list_files_on_peer(p);
  EXPECT_EQ(impact.peer_addr, p);
  EXPECT_EQ(impact.total_shards, 5u + 4 + 14 + 2 + 5 + 4);
  EXPECT_EQ(impact.files_at_risk, 4u);
  const std::vector<AffectedFile> expected{
      {"b-small", 50, 2, 5, 4, true},     {"y-fine", 200, 4, 10, 10, true},
      {"a-risky", 300, 14, 0, 10, false}, {"c-split", 60, 5, 9, 10, false},
      {"d-lost", 70, 4, 9, 10, false},    {"z-risky", 100, 5, 9, 10, false}};
  EXPECT_EQ(impact.affected_files, expected);
}

TEST_F(ManifestTest, TotalFileBytes) {
  EXPECT_EQ(m.total_file_bytes(), 0u);
  m.insert_file(make_file("f", 100, {}));
  m.queue_inbox_file("q", 23, "/inbox/q");
  m.create_dir_entry("d");
  EXPECT_EQ(m.total_file_bytes(), 123u);
}

// ---- health report ----

TEST_F(ManifestTest, CheckReportOfEmptyOrDirectoryOnlyManifest) {
  EXPECT_EQ(m.build_check_report(), (CheckReport{0, 0, 0, 0, 100.0, {}}));
  m.create_dir_entry("d");
  EXPECT_EQ(m.build_check_report(), (CheckReport{0, 0, 0, 0, 100.0, {}}));
}

TEST_F(ManifestTest, CheckReportCountsAvailableShardsPerChunk) {
  // Two chunks of 10 data + 4 parity shards each, then one chunk loses 5 holders.
  std::vector<std::string> spread;
  for (int i = 0; i < 14; ++i) spread.push_back("192.0.2." + std::to_string(i) + ":1");
  m.insert_file(make_file("f", 3000, {spread, spread}, "", 10));
  m.insert_file(make_file("local-only", 1000, {std::vector<std::string>(14, "local")}, "", 10));
  auto report = m.build_check_report();
  EXPECT_EQ(report.recoverable_files, 2u);
  EXPECT_EQ(report.sync_pct, 100.0);

  for (int i = 0; i < 5; ++i) m.set_shard_peer(m.get_file("f").shards[i].fragment_id, "lost");
  report = m.build_check_report();
  EXPECT_EQ(report.files[0], (FileCheckResult{"local-only", 1000, true, 1, 1}));
  EXPECT_EQ(report.files[1], (FileCheckResult{"f", 3000, false, 1, 2}));
  EXPECT_EQ(report.total_bytes, 4000u);
  EXPECT_EQ(report.recoverable_bytes, 1000u);
  EXPECT_EQ(report.sync_pct, 25.0);
}

TEST_F(ManifestTest, CheckReportListsQueuedFilesAsUnrecoverable) {
  m.insert_file(make_file("ok", 3000, {{"local", "local"}}));
  m.queue_inbox_file("queued", 1000, "/inbox/q");
  const auto report = m.build_check_report();
  EXPECT_EQ(report.files.back(), (FileCheckResult{"queued", 1000, false, 0, 0}));
  EXPECT_EQ(report.total_files, 2u);
  EXPECT_EQ(report.recoverable_files, 1u);
  EXPECT_EQ(report.total_bytes, 4000u);
  EXPECT_EQ(report.sync_pct, 75.0);
}

// An empty file has no chunks: nothing to rebuild, so it counts as
// recoverable, stored or still queued; a non-empty file without chunks does not.
TEST_F(ManifestTest, CheckReportCountsEmptyFilesAsRecoverable) {
  m.insert_file(make_file("empty", 0, {}));
  m.queue_inbox_file("also-empty", 0, "/inbox/e");
  m.queue_inbox_file("queued", 0, "/inbox/q");
  m.queue_inbox_file("queued", 10, "/inbox/q");
  const auto report = m.build_check_report();
  EXPECT_EQ(report.files, (std::vector<FileCheckResult>{{"also-empty", 0, true, 0, 0},
                                                        {"empty", 0, true, 0, 0},
                                                        {"queued", 10, false, 0, 0}}));
  EXPECT_EQ(report.recoverable_files, 2u);
  EXPECT_EQ(report.total_files, 3u);
  EXPECT_EQ(report.total_bytes, 10u);
  EXPECT_EQ(report.sync_pct, 0.0);
}

// A chunk outlives this machine only with its data-shard count held
// elsewhere: shards kept locally, on a peer this machine also runs, or marked
// lost do not count. The rebuild figures are unchanged by where shards sit.
TEST_F(ManifestTest, FilesLostWithThisMachine) {
  const std::string same = "192.0.2.5:7475";  // another node on this machine
  const std::string a1 = "198.51.100.1:7474", a2 = "198.51.100.1:7475", b = "198.51.100.2:7474";
  const auto here = [&](std::string_view holder) { return holder == same; };
  // 4 data + 2 parity shards per chunk.
  m.insert_file(make_file("all-local", 10, {{"local", "local", "local", "local", "local", "local"}}, "", 4));
  m.insert_file(make_file("spread", 10, {{"local", "local", a1, a2, b, b}}, "", 4));
  m.insert_file(make_file("same-machine", 10, {{"local", "local", same, same, a1, b}}, "", 4));
  m.insert_file(make_file("one-weak-chunk", 20,
                          {{"local", "local", a1, a2, b, b}, {"local", "local", a1, b, b, "lost"}}, "", 4));
  m.queue_inbox_file("queued", 10, "/inbox/q");
  m.create_dir_entry("dir");
  EXPECT_EQ(m.count_files_lost_with_machine(here), 3u);
  const struct {
    const char* path;
    uint64_t lost;
  } one[] = {{"all-local", 1}, {"spread", 0}, {"same-machine", 1}, {"one-weak-chunk", 1},
             {"queued", 0},    {"dir", 0},    {"missing", 0}};
  for (const auto& c : one) EXPECT_EQ(m.count_files_lost_with_machine(here, c.path), c.lost) << c.path;
  // Every one of them can still be rebuilt while this machine stands.
  EXPECT_EQ(m.build_check_report().recoverable_files, 4u);
  const auto single = m.build_check_report("same-machine");
  EXPECT_EQ(single.files, (std::vector<FileCheckResult>{{"same-machine", 10, true, 1, 1}}));
  EXPECT_EQ(single.total_files, 1u);
  EXPECT_EQ(m.build_check_report("queued").files, (std::vector<FileCheckResult>{{"queued", 10, false, 0, 0}}));
  // Nothing here once no holder is on this machine but the local store.
  EXPECT_EQ(m.count_files_lost_with_machine([](std::string_view) { return false; }), 2u);
}

// A file counts as recoverable only when its bytes could be read back with
// this machine gone: a chunk rebuilds from shards elsewhere, the newest
// manifest copy a peer acknowledged names it as it stands (a file stored or
// replaced since has a higher id), and it is not still queued here. The
// counts cover every file however few the list names.
TEST_F(ManifestTest, RecoveryReportJudgesFilesWithoutThisMachine) {
  const std::string a = "198.51.100.1:7474", b = "198.51.100.2:7474";
  m.insert_file(make_file("remote", 10, {{a, b, "local"}}));
  m.insert_file(make_file("local-only", 20, {{"local", "local", a}}));
  m.insert_file(make_file("broken", 30, {{a, "lost", "lost"}}));
  m.insert_file(make_file("replaced", 40, {{a, b, b}}));
  m.queue_inbox_file("queued", 50, "/inbox/q");
  auto max_id = m.connection().prepare("SELECT MAX(id) FROM files");
  ASSERT_TRUE(max_id.step());
  const int64_t snapshot_upto = max_id.column_int64(0);
  max_id = sqlite::Statement();
  // After the snapshot the peers hold: one new file, one stored anew.
  m.insert_file(make_file("after", 60, {{a, b, b}}));
  m.insert_file(make_file("replaced", 40, {{a, b, b}}, "v2"));

  RecoveryCheck check;
  check.manifest_files_upto = snapshot_upto;
  const auto report = m.build_recovery_report(check);
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& f : report.files) seen.emplace_back(f.virtual_path, f.reason);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"remote", ""},
                                                                   {"after", "manifest_not_on_peer"},
                                                                   {"broken", "shards_missing"},
                                                                   {"local-only", "this_machine"},
                                                                   {"queued", "queued"},
                                                                   {"replaced", "manifest_not_on_peer"}}));
  EXPECT_EQ(report.total_files, 6u);
  EXPECT_EQ(report.recoverable_files, 1u);
  EXPECT_EQ(report.recoverable_bytes, 10u);
  EXPECT_EQ(report.total_bytes, 210u);
  EXPECT_DOUBLE_EQ(report.sync_pct, 100.0 * 10 / 210);
  const std::vector<ReasonCount> counts{
      {"queued", 1}, {"shards_missing", 1}, {"this_machine", 1}, {"manifest_not_on_peer", 2}};
  EXPECT_EQ(report.unrecoverable, counts);
  // local-only; broken (one shard elsewhere) cannot be rebuilt now: it is
  // lost already, not with this machine.
  EXPECT_EQ(report.machine_loss_files, 1u);

  // Bounded: the files that need attention lead; the counts stay whole.
  check.limit = 2;
  const auto bounded = m.build_recovery_report(check);
  ASSERT_EQ(bounded.files.size(), 2u);
  EXPECT_EQ(bounded.files[0].virtual_path, "after");
  EXPECT_EQ(bounded.files[1].virtual_path, "broken");
  EXPECT_EQ(bounded.total_files, 6u);
  EXPECT_EQ(bounded.unrecoverable, counts);
  check.limit = 0;
  EXPECT_TRUE(m.build_recovery_report(check).files.empty());

  // No manifest copy on any peer: nothing can be found again.
  check = RecoveryCheck{};
  const auto unreached = m.build_recovery_report(check);
  EXPECT_EQ(unreached.recoverable_files, 0u);
  EXPECT_EQ(unreached.sync_pct, 0.0);
  const auto remote = std::find_if(unreached.files.begin(), unreached.files.end(),
                                   [](const FileCheckResult& f) { return f.virtual_path == "remote"; });
  ASSERT_NE(remote, unreached.files.end());
  EXPECT_EQ(remote->reason, "manifest_not_on_peer");

  // One file, as push asks; a holder on this machine counts as here.
  check.manifest_files_upto = snapshot_upto;
  check.on_this_machine = [&](std::string_view holder) { return holder == b; };
  const auto one = m.build_recovery_report(check, "remote");
  ASSERT_EQ(one.files.size(), 1u);
  EXPECT_EQ(one.files[0].reason, "this_machine");
  EXPECT_EQ(one.total_files, 1u);
}

// A rename keeps the row's id, but a copy taken before it names the file
// under its old path: the file is not named by that copy until the next one.
// The copy's mark is the file id sequence, which a rename moves on.
TEST_F(ManifestTest, ARenameCountsAsAChangeForTheManifestCopy) {
  const std::string a = "198.51.100.1:7474", b = "198.51.100.2:7474";
  m.insert_file(make_file("kept", 10, {{a, b, b}}));
  m.insert_file(make_file("dir/moved", 10, {{a, b, b}}));
  m.insert_file(make_file("renamed", 10, {{a, b, b}}));
  const auto sequence = [&] {
    auto q = m.connection().prepare("SELECT seq FROM sqlite_sequence WHERE name = 'files'");
    EXPECT_TRUE(q.step());
    return q.column_int64(0);
  };
  RecoveryCheck check;
  check.manifest_files_upto = sequence();
  m.rename_file("renamed", "renamed2");
  m.create_dir_entry("dir");
  m.rename_file("dir", "dir2");
  const auto reasons = [&] {
    std::map<std::string, std::string> out;
    for (const auto& f : m.build_recovery_report(check).files) out[f.virtual_path] = f.reason;
    return out;
  };
  EXPECT_EQ(reasons(), (std::map<std::string, std::string>{
                           {"kept", ""}, {"dir2/moved", "manifest_not_on_peer"}, {"renamed2", "manifest_not_on_peer"}}));
  check.manifest_files_upto = sequence();
  EXPECT_EQ(reasons(), (std::map<std::string, std::string>{{"kept", ""}, {"dir2/moved", ""}, {"renamed2", ""}}));
  // A new file still takes an id past every rename.
  m.insert_file(make_file("new", 10, {{a, b, b}}));
  EXPECT_EQ(reasons().at("new"), "manifest_not_on_peer");
}

TEST_F(ManifestTest, CheckReportOrder) {
  m.insert_file(make_file("b", 1, {{"local", "local"}}));
  m.insert_file(make_file("a", 1, {{"local", "local"}}));
  m.insert_file(make_file("c", 1, {{"lost", "lost"}}));
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& f : m.build_check_report().files) out.push_back(f.virtual_path);
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b", "c"}));
  m.mark_peer_shards_lost("local");  // every holder of every file
  m.insert_file(make_file("b", 1, {{"local", "local"}}, "again"));
  EXPECT_EQ(names(), (std::vector<std::string>{"b", "a", "c"}));
}

// The check of one file (push asks it after every store) reads that file's
// rows through the path index, never every file: on a large manifest a scan
// holds the manifest for a noticeable time per push. Judged by the engine's
// plan, which does not depend on the machine's speed.
TEST_F(ManifestTest, OneFileCheckSearchesByPathOnAManyFileManifest) {
  constexpr int kFiles = 20000;
  m.connection().exec(fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
      "INSERT INTO files (virtual_path, real_size, blake3_hash, upload_date) "
      "SELECT 'f/' || i, 100, '', 1 FROM n; "
      "INSERT INTO chunks (chunk_id, file_id, chunk_offset, original_size, is_compressed, nonce_hex, "
      "data_shards, parity_shards) SELECT 'c' || id, id, 0, 100, 0, '', 2, 1 FROM files "
      "WHERE id % 10 != 0; "
      "INSERT INTO shards (fragment_id, chunk_id, shard_index, peer_id) "
      "SELECT chunk_id || '_' || k.i, chunk_id, k.i, CASE k.i WHEN 0 THEN 'local' ELSE '198.51.100.' || k.i || ':7474' END "
      "FROM chunks, (SELECT 0 AS i UNION ALL SELECT 1 UNION ALL SELECT 2) k;",
      kFiles));
  ASSERT_EQ(count("SELECT COUNT(*) FROM files"), uint64_t{kFiles});

  const auto& one = manifest_detail::check_statements(true);
  for (const std::string_view sql : {one.chunks, one.bare, one.machine_loss}) {
    SCOPED_TRACE(std::string(sql));
    auto plan = m.connection().prepare("EXPLAIN QUERY PLAN " + std::string(sql));
    std::vector<std::string> steps;
    while (plan.step()) steps.push_back(plan.column_text(3));
    ASSERT_FALSE(steps.empty());
    for (const auto& step : steps) EXPECT_FALSE(step.starts_with("SCAN")) << step;
    EXPECT_TRUE(std::any_of(steps.begin(), steps.end(), [](const std::string& step) {
      return step.starts_with("SEARCH f ") && step.find("(virtual_path=?)") != std::string::npos;
    })) << fmt::format("{}", fmt::join(steps, " | "));
  }

  // The one-file answers are the whole manifest's for that file.
  const auto whole = m.build_check_report();
  ASSERT_EQ(whole.total_files, uint64_t{kFiles});
  const auto here = [](std::string_view holder) { return holder == "198.51.100.1:7474"; };
  EXPECT_EQ(m.count_files_lost_with_machine(here), uint64_t{kFiles - kFiles / 10});
  for (const char* path : {"f/1234", "f/20", "f/20000"}) {
    SCOPED_TRACE(path);
    const auto single = m.build_check_report(path);
    ASSERT_EQ(single.files.size(), 1u);
    const auto it = std::find_if(whole.files.begin(), whole.files.end(),
                                 [&](const FileCheckResult& f) { return f.virtual_path == path; });
    ASSERT_NE(it, whole.files.end());
    EXPECT_EQ(single.files[0], *it);
    const bool chunked = std::string_view(path) == "f/1234";
    EXPECT_EQ(single.recoverable_files, chunked ? 1u : 0u);  // no chunks, 100 bytes: not rebuildable
    EXPECT_EQ(m.count_files_lost_with_machine(here, path), chunked ? 1u : 0u);
  }
  EXPECT_TRUE(m.build_check_report("f/0").files.empty());
}

}  // namespace
}  // namespace morvane::core
