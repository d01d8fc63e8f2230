#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "core/db/manifest.h"
#include "testing/real_manifest_kdf.h"
#include "testing/temp_root.h"

namespace morvane::core {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kOtherKey = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

bool is_plain_sqlite(const fs::path& p) { return read_all(p).starts_with("SQLite format 3"); }

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

FileRecord sample_file(const std::string& path) {
  FileRecord r;
  r.virtual_path = path;
  r.real_size = 5;
  r.blake3_hash = std::string(64, 'a');
  r.upload_date = 1700000000;
  r.chunks.push_back({std::string(64, 'c'), 0, 5, true, std::string(24, '0'), 21, 2, 1});
  for (uint8_t i = 0; i < 3; ++i)
    r.shards.push_back({std::string(64, 'c') + "_" + std::to_string(i), std::string(64, 'c'), i,
                        i == 0 ? "local" : "192.0.2.1:7474", std::nullopt});
  return r;
}

// A plain database with the manifest's schema and one file, in rollback
// journal mode, as an older node or the client's recovery leaves it.
void make_plain_manifest(const fs::path& p) {
  {
    Manifest m = open_manifest(p, std::nullopt);
    m.insert_file(sample_file("docs/a.txt"));
    m.execute_batch("PRAGMA journal_mode=DELETE;");
  }
  ASSERT_TRUE(is_plain_sqlite(p));
}

bool has_column(Manifest& m, const char* table, const char* column) {
  auto s = m.connection().prepare("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2");
  s.bind(1, table).bind(2, column);
  return s.step();
}

// The shard rows as a build before the holders' own table kept them: one
// table, its rows and ids as they are, the holder on each row.
constexpr const char* kEarlierShardLayout =
    "CREATE TABLE earlier_shards (id INTEGER PRIMARY KEY AUTOINCREMENT, fragment_id TEXT NOT NULL UNIQUE, "
    "chunk_id TEXT NOT NULL, shard_index INTEGER NOT NULL, peer_id TEXT NOT NULL, crypto_peer_id TEXT);"
    "INSERT INTO earlier_shards SELECT id, fragment_id, chunk_id, shard_index, peer_id, crypto_peer_id FROM shards;"
    "DROP TRIGGER note_released_chunk;"
    "DROP VIEW shards; DROP TABLE shard_holders; DROP TABLE shard_rows; DROP TABLE holders;"
    "ALTER TABLE earlier_shards RENAME TO shards;"
    "CREATE INDEX idx_shards_chunk ON shards(chunk_id);"
    "CREATE TRIGGER note_released_chunk AFTER DELETE ON chunks "
    "WHEN NOT EXISTS (SELECT 1 FROM chunks WHERE chunk_id = OLD.chunk_id) "
    "BEGIN DELETE FROM shards WHERE chunk_id = OLD.chunk_id; END;";

TEST(ManifestOpen, CreatesEncryptedDatabaseWithFullSchema) {
  TempDir dir;
  const fs::path p = dir.path() / "missing" / "deeper" / "manifest.db";
  {
    Manifest m = open_manifest(p, kKey);
    EXPECT_TRUE(has_column(m, "files", "inbox_path"));
    EXPECT_TRUE(has_column(m, "shards", "crypto_peer_id"));
    m.insert_file(sample_file("a"));
  }
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_FALSE(is_plain_sqlite(p));
  // Reopening with the key finds the data; the schema statements change nothing.
  Manifest m = open_manifest(p, kKey);
  EXPECT_EQ(m.get_file("a"), sample_file("a"));
}

TEST(ManifestOpen, WithoutTheKeyNothingCanBeRead) {
  TempDir dir;
  const fs::path p = dir.path() / "manifest.db";
  { open_manifest(p, kKey).insert_file(sample_file("a")); }
  try {
    open_manifest(p, std::nullopt);
    FAIL() << "opened without the key";
  } catch (const ManifestError& e) {
    EXPECT_EQ(e.kind(), ManifestError::Kind::Sqlite);
    EXPECT_EQ(std::string(e.what()), "SQLite error: file is not a database");
  }
}

TEST(ManifestOpen, WrongKeyFailsAndLeavesTheFileAsItWas) {
  TempDir dir;
  const fs::path p = dir.path() / "manifest.db";
  { open_manifest(p, kKey).insert_file(sample_file("a")); }
  const std::string before = read_all(p);
  try {
    open_manifest(p, kOtherKey);
    FAIL() << "opened with the wrong key";
  } catch (const ManifestError& e) {
    EXPECT_EQ(e.kind(), ManifestError::Kind::Sqlite);
  }
  EXPECT_EQ(read_all(p), before);
  EXPECT_FALSE(fs::exists(dir.path() / "manifest.db.encrypting"));
  EXPECT_EQ(open_manifest(p, kKey).get_file("a"), sample_file("a"));
}

TEST(ManifestOpen, ConvertsPlainFileThatThenReopensWithTheKey) {
  TempDir dir;
  const fs::path p = dir.path() / "manifest.db";
  make_plain_manifest(p);
  ::chmod(p.c_str(), 0644);
  {
    Manifest m = open_manifest(p, kKey);
    EXPECT_EQ(m.get_file("docs/a.txt"), sample_file("docs/a.txt"));
  }
  EXPECT_FALSE(is_plain_sqlite(p));
  EXPECT_FALSE(fs::exists(dir.path() / "manifest.db.encrypting"));
  EXPECT_EQ(mode_of(p), 0600u);
  // The converted file uses the same key settings as every keyed open.
  {
    Manifest again = open_manifest(p, kKey);
    EXPECT_EQ(again.list_file_paths(), std::vector<std::string>{"docs/a.txt"});
  }
  EXPECT_THROW(open_manifest(p, kOtherKey), ManifestError);
  EXPECT_THROW(open_manifest(p, std::nullopt), ManifestError);
}

TEST(ManifestOpen, ConversionIgnoresLeftoverTemporaryFile) {
  TempDir dir;
  const fs::path p = dir.path() / "manifest.db";
  make_plain_manifest(p);
  // Leftovers of an interrupted conversion: junk, and a database under another key.
  for (int round = 0; round < 2; ++round) {
    const fs::path tmp = dir.path() / "manifest.db.encrypting";
    if (round == 0) {
      std::ofstream(tmp) << "half-written garbage";
    } else {
      const fs::path other = dir.path() / "other.db";
      { open_manifest(other, kOtherKey).insert_file(sample_file("zzz")); }
      fs::copy_file(other, tmp);
      // Start again from a plain file.
      fs::remove(p);
      make_plain_manifest(p);
    }
    Manifest m = open_manifest(p, kKey);
    EXPECT_EQ(m.list_file_paths(), std::vector<std::string>{"docs/a.txt"});
    EXPECT_FALSE(fs::exists(tmp));
  }
}

TEST(ManifestOpen, BusyPlainDatabaseIsNotConverted) {
  TempDir dir;
  const fs::path p = dir.path() / "manifest.db";
  make_plain_manifest(p);
  const std::string before = read_all(p);
  {
    auto holder = sqlite::Connection::open(morvane::testing::real_env(), p);
    holder.exec("BEGIN EXCLUSIVE; INSERT INTO files (virtual_path, real_size, blake3_hash, "
                "upload_date, is_dir) VALUES ('held', 0, '', 0, 0);");
    try {
      open_manifest(p, kKey, std::chrono::milliseconds(50));
      FAIL() << "opened a locked database";
    } catch (const ManifestError& e) {
      EXPECT_EQ(e.kind(), ManifestError::Kind::Sqlite);
      EXPECT_EQ(std::string(e.what()), "SQLite error: database is locked");
    }
    holder.exec("ROLLBACK;");
  }
  EXPECT_EQ(read_all(p), before);
  EXPECT_FALSE(fs::exists(dir.path() / "manifest.db.encrypting"));
  // Once the lock is gone the conversion goes ahead.
  EXPECT_EQ(open_manifest(p, kKey).list_file_paths(), std::vector<std::string>{"docs/a.txt"});
}

TEST(ManifestOpen, AddsMissingLaterColumnsToAnOlderFile) {
  TempDir dir;
  const fs::path p = dir.path() / "manifest.db";
  {
    Manifest m = open_manifest(p, kKey);
    m.execute_batch(
        "DROP TABLE files; DROP VIEW shards; DROP TABLE shard_holders; DROP TABLE shard_rows; DROP TABLE holders;"
        "CREATE TABLE files (id INTEGER PRIMARY KEY AUTOINCREMENT, virtual_path TEXT NOT NULL "
        "UNIQUE, real_size INTEGER NOT NULL, blake3_hash TEXT NOT NULL, upload_date INTEGER NOT "
        "NULL, is_dir INTEGER NOT NULL DEFAULT 0);"
        "CREATE TABLE shards (id INTEGER PRIMARY KEY AUTOINCREMENT, fragment_id TEXT NOT NULL "
        "UNIQUE, chunk_id TEXT NOT NULL, shard_index INTEGER NOT NULL, peer_id TEXT NOT NULL);"
        "INSERT INTO files (virtual_path, real_size, blake3_hash, upload_date) "
        "VALUES ('old', 1, '', 2);");
    EXPECT_FALSE(has_column(m, "files", "inbox_path"));
  }
  Manifest m = open_manifest(p, kKey);
  EXPECT_TRUE(has_column(m, "files", "inbox_path"));
  EXPECT_TRUE(has_column(m, "shards", "crypto_peer_id"));
  EXPECT_EQ(m.get_file("old").inbox_path, std::nullopt);
}

// A removed row takes its chunk rows, and a chunk's last row its shard rows;
// what they named is noted as released.
TEST(ManifestOpen, ForeignKeysCascadeAndShardsFollowTheirChunk) {
  TempDir dir;
  Manifest m = open_manifest(dir.path() / "manifest.db", kKey);
  m.insert_file(sample_file("a"));
  m.execute_batch("DELETE FROM files WHERE virtual_path = 'a';");
  auto count = [&](const char* sql) {
    auto s = m.connection().prepare(sql);
    s.step();
    return s.column_count(0);
  };
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM shards"), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM released"), 4u);
}

// A manifest from before the release notes: opened, it gets the notes, their
// triggers and the indexes, and the shard rows an older removal left without
// a chunk are released once.
TEST(ManifestOpen, AnOlderFileGetsTheReleaseNotes) {
  TempDir dir;
  const fs::path p = dir.path() / "manifest.db";
  {
    Manifest m = open_manifest(p, kKey);
    m.insert_file(sample_file("a"));
    m.execute_batch(kEarlierShardLayout);
    m.execute_batch(
        "DROP TABLE released; DROP TRIGGER note_released_chunk; DROP TRIGGER keep_chunk;"
        "DROP INDEX idx_chunks_chunk_id;"
        "DELETE FROM files WHERE virtual_path = 'a';");
    auto s = m.connection().prepare("SELECT COUNT(*) FROM shards");
    s.step();
    ASSERT_EQ(s.column_count(0), 3u);  // left behind, as older builds did
  }
  Manifest m = open_manifest(p, kKey);
  auto count = [&](const char* sql) {
    auto s = m.connection().prepare(sql);
    s.step();
    return s.column_count(0);
  };
  EXPECT_EQ(count("SELECT COUNT(*) FROM shards"), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('idx_chunks_chunk_id', 'idx_shard_holders_holder')"),
            2u);
  EXPECT_EQ(m.list_released_here(10, INT64_MAX).size(), 1u);  // the local shard
  EXPECT_EQ(m.take_released_remote(0, 10, 10, INT64_MAX).size(), 2u);
}

// A manifest of the earlier layout, opened, keeps every row under its id,
// with its holder and the holder's peer id, and the id sequence (no id of a
// removed row is given again); moves, notes and removals work on it after.
TEST(ManifestOpen, AnEarlierShardTableIsSplitKeepingRowsIdsAndHolders) {
  TempDir dir;
  const fs::path p = dir.path() / "manifest.db";
  const std::string c(64, 'c'), d(64, 'd');
  {
    Manifest m = open_manifest(p, kKey);
    m.insert_file(sample_file("a"));
    FileRecord b = sample_file("b");
    b.chunks[0].chunk_id = d;
    for (auto& s : b.shards) {
      s.chunk_id = d;
      s.fragment_id = d + s.fragment_id.substr(64);
    }
    b.shards[1].crypto_peer_id = std::string(64, 'e');
    b.shards[2].peer_id = "lost";
    m.insert_file(b);
    m.execute_batch(kEarlierShardLayout);
    // The highest id went with its row.
    m.execute_batch("DELETE FROM shards WHERE fragment_id = '" + d + "_2';");
  }
  Manifest m = open_manifest(p, kKey);
  auto rows = [&] {
    std::vector<std::string> out;
    auto q = m.connection().prepare(
        "SELECT id || ' ' || fragment_id || ' ' || shard_index || ' ' || peer_id || ' ' || "
        "coalesce(crypto_peer_id, '-') FROM shards ORDER BY id");
    while (q.step()) out.push_back(q.column_text(0));
    return out;
  };
  const std::string e(64, 'e');
  EXPECT_EQ(rows(), (std::vector<std::string>{
                        "1 " + c + "_0 0 local -", "2 " + c + "_1 1 192.0.2.1:7474 -", "3 " + c + "_2 2 192.0.2.1:7474 -",
                        "4 " + d + "_0 0 local -", "5 " + d + "_1 1 192.0.2.1:7474 " + e}));
  EXPECT_EQ(m.shard_holder(d + "_1"), "192.0.2.1:7474");
  // A new row takes the next id after the removed one's.
  m.execute_batch("INSERT INTO shards (fragment_id, chunk_id, shard_index, peer_id) VALUES ('" + d + "_2', '" + d +
                  "', 2, 'local');");
  EXPECT_EQ(rows().back(), "7 " + d + "_2 2 local -");
  // A holder given up keeps its rows' peer ids; its copies are noted.
  EXPECT_EQ(m.mark_peer_shards_lost("192.0.2.1:7474"), 3u);
  EXPECT_EQ(m.list_remote_shards().size(), 0u);
  EXPECT_EQ(rows()[4], "5 " + d + "_1 1 lost " + e);
  auto count = [&](const char* sql) {
    auto s = m.connection().prepare(sql);
    s.step();
    return s.column_count(0);
  };
  EXPECT_EQ(count("SELECT COUNT(*) FROM released WHERE kind = 1 AND holder = '192.0.2.1:7474'"), 3u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'shards'"), 0u);
  m.delete_file("a");
  EXPECT_EQ(count("SELECT COUNT(*) FROM shard_holders"), 3u);
}

TEST(ManifestOpen, HandleIsMovable) {
  TempDir dir;
  Manifest a = open_manifest(dir.path() / "manifest.db", kKey);
  a.create_dir_entry("d");
  Manifest b = std::move(a);
  EXPECT_TRUE(b.stat_file("d").is_dir);
  EXPECT_THROW(a.list_dir(""), ManifestError);  // NOLINT(bugprone-use-after-move)
  b.close();
  EXPECT_FALSE(fs::exists(dir.path() / "manifest.db-wal"));
  EXPECT_THROW(b.stat_file("d"), ManifestError);
}

// A copy taken while another connection holds the database: what that
// connection committed sits only in the write-ahead log, and the copy has it.
TEST(ManifestCopy, TakesCommittedChangesFromTheLogOfALiveDatabase) {
  TempDir dir;
  const fs::path p = dir.path() / "manifest.db";
  Manifest live = open_manifest(p, kKey);
  live.insert_file(sample_file("docs/a.txt"));
  ASSERT_GT(fs::file_size(p.string() + "-wal"), 0u);

  copy_manifest(morvane::testing::real_env(), p, dir.path() / "copy.db", kKey);
  EXPECT_EQ(mode_of(dir.path() / "copy.db"), 0600u);
  EXPECT_FALSE(is_plain_sqlite(dir.path() / "copy.db"));
  EXPECT_EQ(open_manifest(dir.path() / "copy.db", kKey).get_file("docs/a.txt"),
            sample_file("docs/a.txt"));

  // A plain database is copied plain.
  make_plain_manifest(dir.path() / "plain.db");
  copy_manifest(morvane::testing::real_env(), dir.path() / "plain.db", dir.path() / "plain-copy.db", std::nullopt);
  EXPECT_TRUE(is_plain_sqlite(dir.path() / "plain-copy.db"));
  EXPECT_EQ(open_manifest(dir.path() / "plain-copy.db", std::nullopt).get_file("docs/a.txt"),
            sample_file("docs/a.txt"));
}

TEST(ManifestCopy, FailuresLeaveNoCopyAndNeverOverwrite) {
  TempDir dir;
  const fs::path p = dir.path() / "manifest.db";
  { open_manifest(p, kKey).insert_file(sample_file("a")); }
  struct Case {
    const char* what;
    fs::path source;
    std::optional<std::string> key;
  } cases[] = {{"wrong key", p, kOtherKey},
               {"no key", p, std::nullopt},
               {"missing source", dir.path() / "none.db", kKey}};
  for (const auto& c : cases) {
    const fs::path dest = dir.path() / "copy.db";
    EXPECT_THROW(copy_manifest(morvane::testing::real_env(), c.source, dest, c.key), ManifestError) << c.what;
    EXPECT_FALSE(fs::exists(dest)) << c.what;
    EXPECT_FALSE(fs::exists(dir.path() / "none.db")) << c.what;
  }
  std::ofstream(dir.path() / "taken.db") << "someone else's";
  EXPECT_THROW(copy_manifest(morvane::testing::real_env(), p, dir.path() / "taken.db", kKey), ManifestError);
  EXPECT_EQ(read_all(dir.path() / "taken.db"), "someone else's");
}

// The derivation count is part of the file format: a manifest made by this
// code (the converted copy included) opens in a plain keyed connection with
// 64000 iterations, and not with another count. The unit tests lower the
// count elsewhere; this one puts the real one back while it runs.
TEST(ManifestKdf, KeyedFilesUseTheFormatsDerivationCount) {
  TempDir dir;
  const fs::path made = dir.path() / "made.db", converted = dir.path() / "converted.db";
  {
    testing::RealManifestKdf real_kdf;
    open_manifest(made, kKey).insert_file(sample_file("a"));
    make_plain_manifest(converted);
    open_manifest(converted, kKey).close();
  }

  for (const fs::path& p : {made, converted}) {
    for (const uint32_t count : {64000u, 1000u}) {
      sqlite::Connection c = sqlite::Connection::open(morvane::testing::real_env(), p, sqlite::kOpenReadOnly);
      c.key(kKey);
      c.exec("PRAGMA kdf_iter = " + std::to_string(count) + ";");
      bool opened = true;
      try {
        c.exec("SELECT count(*) FROM sqlite_master;");
      } catch (const sqlite::SqliteError&) {
        opened = false;
      }
      EXPECT_EQ(opened, count == 64000u) << p << " with " << count;
    }
  }
}

}  // namespace
}  // namespace morvane::core
