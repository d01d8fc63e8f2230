#include "core/db/env_vfs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "core/db/sqlite.h"
#include "testing/temp_root.h"

namespace morvane::core::sqlite {
namespace {

namespace fs = std::filesystem;
using morvane::testing::TempDir;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

int64_t count_rows(Connection& c) {
  Statement s = c.prepare("SELECT count(*) FROM t");
  EXPECT_TRUE(s.step());
  return s.column_int64(0);
}

// Runs the engine's command-line shell (the default VFS, in another process)
// on `db`; returns its exit status and what it printed.
std::pair<int, std::string> shell(const fs::path& db, const std::string& sql) {
  const std::string cmd = "sqlcipher -bail '" + db.string() + "' \"" + sql + "\" 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {-1, ""};
  std::string out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = ::pclose(p);
  return {status, out};
}

bool have_shell() { return std::system("command -v sqlcipher >/dev/null 2>&1") == 0; }

// Another process using the default VFS sees our locks and our WAL index,
// and we see its: the file format and the lock protocol are the engine's own.
TEST(EnvVfs, SharesLocksAndWalIndexWithTheDefaultVfsOfAnotherProcess) {
  if (!have_shell()) GTEST_SKIP() << "no sqlcipher shell";
  TempDir dir;
  const fs::path p = dir.path() / "q.db";
  Connection c = Connection::open(morvane::testing::real_env(), p);
  c.exec("PRAGMA journal_mode=WAL; CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1);");

  // Committed rows live in the WAL only; the shell finds them through the index.
  EXPECT_EQ(shell(p, "SELECT count(*) FROM t;"), std::make_pair(0, std::string("1\n")));

  c.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (2);");
  auto [status, out] = shell(p, "INSERT INTO t VALUES (3);");
  EXPECT_NE(status, 0);
  EXPECT_NE(out.find("database is locked"), std::string::npos) << out;
  // A reader still reads the last commit while we write.
  EXPECT_EQ(shell(p, "SELECT count(*) FROM t;"), std::make_pair(0, std::string("1\n")));
  c.exec("COMMIT;");

  EXPECT_EQ(shell(p, "INSERT INTO t VALUES (3);").first, 0);
  EXPECT_EQ(count_rows(c), 3);
  c.close();
  // The last connection checkpoints and removes the WAL and its index.
  EXPECT_FALSE(fs::exists(p.string() + "-wal"));
  EXPECT_FALSE(fs::exists(p.string() + "-shm"));
  EXPECT_EQ(shell(p, "SELECT count(*) FROM t;"), std::make_pair(0, std::string("3\n")));

  // The same with a rollback journal: the database file's own lock bytes.
  Connection d = Connection::open(morvane::testing::real_env(), p);
  d.exec("PRAGMA journal_mode=DELETE; BEGIN IMMEDIATE; INSERT INTO t VALUES (4);");
  std::tie(status, out) = shell(p, "INSERT INTO t VALUES (5);");
  EXPECT_NE(status, 0);
  EXPECT_NE(out.find("database is locked"), std::string::npos) << out;
  d.exec("COMMIT;");
  EXPECT_EQ(shell(p, "INSERT INTO t VALUES (5);").first, 0);
  EXPECT_EQ(count_rows(d), 5);
}

TEST(EnvVfs, ConnectionsOfOneProcessExcludeEachOther) {
  TempDir dir;
  const fs::path p = dir.path() / "q.db";
  Connection a = Connection::open(morvane::testing::real_env(), p);
  a.exec("PRAGMA journal_mode=WAL; CREATE TABLE t (x INTEGER);");
  Connection b = Connection::open(morvane::testing::real_env(), p, kOpenReadWriteCreate, std::chrono::milliseconds(0));
  a.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (1);");
  try {
    b.exec("INSERT INTO t VALUES (2);");
    FAIL() << "two writers at once";
  } catch (const SqliteError& e) {
    EXPECT_TRUE(e.is_busy()) << e.what();
  }
  EXPECT_EQ(count_rows(b), 0);
  a.exec("COMMIT;");
  b.exec("INSERT INTO t VALUES (2);");
  EXPECT_EQ(count_rows(a), 2);
}

// The WAL and its index carry the database's permissions exactly, whatever
// the umask, so a private database never gets a readable companion.
TEST(EnvVfs, CompanionFilesTakeTheDatabaseMode) {
  TempDir dir;
  const fs::path p = dir.path() / "private.db";
  { Connection::open(morvane::testing::real_env(), p).exec("CREATE TABLE t (x INTEGER);"); }
  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  const mode_t old = ::umask(077);
  {
    Connection c = Connection::open(morvane::testing::real_env(), p);
    c.exec("PRAGMA journal_mode=WAL; INSERT INTO t VALUES (1);");
    EXPECT_EQ(mode_of(p.string() + "-wal"), 0640u);
    EXPECT_EQ(mode_of(p.string() + "-shm"), 0640u);
    c.exec("PRAGMA journal_mode=DELETE; BEGIN; INSERT INTO t VALUES (2);");
    EXPECT_EQ(mode_of(p.string() + "-journal"), 0640u);
    c.exec("COMMIT;");
  }
  ::umask(old);
  EXPECT_EQ(mode_of(p), 0640u);
}

TEST(EnvVfs, DatabaseBehindALinkKeepsItsCompanionsBesideTheRealFile) {
  TempDir dir;
  fs::create_directory(dir.path() / "real");
  const fs::path real = dir.path() / "real" / "q.db";
  { Connection::open(morvane::testing::real_env(), real).exec("CREATE TABLE t (x INTEGER);"); }
  const fs::path link = dir.path() / "q.db";
  fs::create_symlink(real, link);
  Connection c = Connection::open(morvane::testing::real_env(), link);
  c.exec("PRAGMA journal_mode=WAL; INSERT INTO t VALUES (1);");
  EXPECT_TRUE(fs::exists(real.string() + "-wal"));
  EXPECT_FALSE(fs::exists(link.string() + "-wal"));
  EXPECT_EQ(count_rows(c), 1);
}

}  // namespace
}  // namespace morvane::core::sqlite
