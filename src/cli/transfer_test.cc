#include "cli/transfer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "cli/test_support.h"

namespace morvane::cli {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(TransferPath, TheDaemonsRule) {
  const std::pair<const char*, bool> cases[] = {
      {"/tmp/morvane_a", true},       {"/tmp/morvane_x/y.txt", true},  {"/tmp/morvane_", true},
      {"/tmp/morvane_a/../etc", false}, {"/tmp/morvane", false},       {"tmp/morvane_a", false},
      {"/tmp/other", false},          {"/var/tmp/morvane_a", false},
  };
  for (const auto& [path, ok] : cases) EXPECT_EQ(is_transfer_path(path), ok) << path;
  EXPECT_FALSE(is_transfer_path(std::string("/tmp/morvane_a\0b", 16)));
}

TEST(TransferDir, PrivateAndRemovedWithItsFiles) {
  fs::path where;
  {
    TransferDir dir;
    where = dir.path();
    EXPECT_TRUE(is_transfer_path(where.string()));
    struct stat st {};
    ASSERT_EQ(::stat(where.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::ofstream(where / "f") << "x";
  }
  EXPECT_FALSE(fs::exists(where));
}

TEST(CopyAndMove, StagesWithProgressAndMovesWhole) {
  testing::TempDir tmp;
  tmp.write("src", std::string(3 << 20, 'q'));
  fs::permissions(tmp.path() / "src", fs::perms::owner_read | fs::perms::owner_write);
  TransferDir stage;
  uint64_t last = 0;
  stage_file(tmp.path() / "src", stage.path() / "copy", [&](uint64_t n) { last = n; });
  EXPECT_EQ(last, 3u << 20);
  struct stat st {};
  ASSERT_EQ(::stat((stage.path() / "copy").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Never over an existing file or through a link.
  EXPECT_THROW(stage_file(tmp.path() / "src", stage.path() / "copy", {}), std::system_error);
  fs::create_symlink(tmp.path() / "target", stage.path() / "link");
  EXPECT_THROW(stage_file(tmp.path() / "src", stage.path() / "link", {}), std::system_error);
  EXPECT_FALSE(fs::exists(tmp.path() / "target"));
  // Only regular files are staged.
  EXPECT_THROW(stage_file(tmp.path(), stage.path() / "dir", {}), std::system_error);
  // A file whose size the system reports as zero is copied whole all the same
  // (/proc is another file system: a copy, mode 0600).
  stage_file("/proc/self/mountinfo", stage.path() / "proc", {});
  EXPECT_FALSE(read_text(stage.path() / "proc").empty());
  ASSERT_EQ(::stat((stage.path() / "proc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  tmp.write("dest", "old");
  move_file(stage.path() / "copy", tmp.path() / "dest", {});
  EXPECT_EQ(read_text(tmp.path() / "dest"), std::string(3 << 20, 'q'));
  EXPECT_FALSE(fs::exists(stage.path() / "copy"));
  EXPECT_THROW(move_file(stage.path() / "missing", tmp.path() / "dest", {}), std::system_error);
  EXPECT_EQ(read_text(tmp.path() / "dest").size(), 3u << 20);
}

// A file on the staging directory's file system is staged as a second name
// of itself (of the link's target when it is reached through one), with no
// copy of its bytes.
TEST(Staging, SecondNameOnOneFileSystem) {
  testing::TempDir tmp;
  tmp.write("src", std::string(3 << 20, 's'));
  fs::create_symlink(tmp.path() / "src", tmp.path() / "via");
  TransferDir stage;
  struct stat src {}, staged {}, dir {};
  ASSERT_EQ(::stat((tmp.path() / "src").c_str(), &src), 0);
  ASSERT_EQ(::stat(stage.path().c_str(), &dir), 0);
  uint64_t last = 0;
  stage_file(tmp.path() / "via", stage.path() / "upload", [&](uint64_t n) { last = n; });
  EXPECT_EQ(last, 3u << 20);
  EXPECT_EQ(read_text(stage.path() / "upload"), std::string(3 << 20, 's'));
  ASSERT_EQ(::lstat((stage.path() / "upload").c_str(), &staged), 0);
  EXPECT_TRUE(S_ISREG(staged.st_mode));
  if (src.st_dev == dir.st_dev) {
    EXPECT_EQ(staged.st_ino, src.st_ino);
  }
}

TEST(CopyAndMove, AcrossFileSystemsByTemporaryCopy) {
  std::string templ = "/dev/shm/morvane_move_test_XXXXXX";
  struct stat shm {}, tmp {};
  if (::mkdtemp(templ.data()) == nullptr || ::stat(templ.c_str(), &shm) != 0 ||
      ::stat("/tmp", &tmp) != 0 || shm.st_dev == tmp.st_dev) {
    fs::remove_all(templ);
    GTEST_SKIP() << "no second file system next to /tmp";
  }
  const fs::path other = templ;
  TransferDir stage;
  std::ofstream(stage.path() / "f", std::ios::binary) << std::string(2 << 20, 'm');
  std::ofstream(other / "dest") << "old";
  uint64_t last = 0;
  move_file(stage.path() / "f", other / "dest", [&](uint64_t n) { last = n; });
  EXPECT_EQ(last, 2u << 20);
  EXPECT_EQ(read_text(other / "dest"), std::string(2 << 20, 'm'));
  // Only the destination is left: no temporary file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(other), fs::directory_iterator()), 1);
  // A destination that cannot be written keeps its old content.
  fs::create_directory(other / "sub");
  std::ofstream(stage.path() / "g") << "new";
  EXPECT_THROW(move_file(stage.path() / "g", other / "sub", {}), std::system_error);
  EXPECT_TRUE(fs::is_directory(other / "sub"));
  EXPECT_EQ(std::distance(fs::directory_iterator(other), fs::directory_iterator()), 2);
  fs::remove_all(other);
}

}  // namespace
}  // namespace morvane::cli
