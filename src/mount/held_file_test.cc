#include "mount/held_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "mount/daemon_api.h"
#include "mount/test_support.h"
#include "testing/temp_root.h"

namespace morvane::mount {
namespace {

using testing::pattern;

core::Bytes text(std::string_view s) { return core::Bytes(s.begin(), s.end()); }

core::Bytes file_bytes(const std::string& path) {
  HeldFile f = HeldFile::take(path, uint64_t{1} << 30);
  return f.read_all();
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(HeldFile, WritesGapsAndSizes) {
  HeldFile f;
  EXPECT_TRUE(f.empty());
  EXPECT_TRUE(f.read_all().empty());
  f.write(3, text("abc"));
  EXPECT_EQ(f.read_all(), (core::Bytes{0, 0, 0, 'a', 'b', 'c'}));
  core::Bytes out;
  f.read(4, 100, out);
  EXPECT_EQ(out, text("bc"));
  f.read(6, 100, out);
  EXPECT_TRUE(out.empty());
  f.resize(2);
  f.resize(4);
  EXPECT_EQ(f.read_all(), (core::Bytes{0, 0, 0, 0}));  // what was cut comes back as zeros
  f.write(8, {});  // an empty write past the end still sets the size
  EXPECT_EQ(f.size(), 8u);
}

// The name handed to the daemon keeps the bytes it was given, whatever the
// handle does next, and nothing already at a name is replaced or followed.
TEST(HeldFile, PublishedBytesStayAsPublished) {
  HeldFile f;
  const core::Bytes first = pattern(3 << 20, 1);
  f.write(0, first);
  const std::string a = random_transfer_name("write_");
  f.publish(a);
  EXPECT_EQ(mode_of(a), 0600u);
  f.write(10, text("later"));
  f.resize(1 << 20);
  const std::string b = random_transfer_name("write_");
  f.publish(b);
  EXPECT_EQ(file_bytes(a), first);
  core::Bytes second(first.begin(), first.begin() + (1 << 20));
  std::copy_n("later", 5, second.begin() + 10);
  EXPECT_EQ(file_bytes(b), second);
  EXPECT_EQ(f.read_all(), second);

  // An empty file with no backing yet publishes as an empty file.
  HeldFile none;
  const std::string c = random_transfer_name("write_");
  none.publish(c);
  EXPECT_TRUE(file_bytes(c).empty());

  morvane::testing::TempDir dir;
  const std::string target = (dir.path() / "secret").string();
  morvane::testing::write_text(target, "private");
  const std::string link = random_transfer_name("write_");
  std::filesystem::create_symlink(target, link);
  try {
    f.publish(link);
    FAIL();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EEXIST);
  }
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(morvane::testing::read_text(target), "private");
  std::filesystem::remove(link);
}

// A file taken from the daemon has no name left to link: it is published as
// a copy, and changed in place only when this process may write it.
// Packed copies share one descriptor; each reads, changes and publishes
// only its own range, and the range is freed when it goes.
TEST(HeldFile, PackedCopiesKeepToTheirRange) {
  morvane::testing::TempRoot root;
  auto spill = std::make_shared<SpillFile>();
  HeldFile a, b;
  a.write(0, pattern(5000, 1));
  b.write(0, pattern(3000, 2));
  const size_t before = HeldFile::open_descriptors();
  a.pack_into(spill);
  b.pack_into(spill);
  EXPECT_EQ(HeldFile::open_descriptors(), before - 2);
  EXPECT_EQ(a.fd(), b.fd());
  EXPECT_EQ(b.read_all(), pattern(3000, 2));
  core::Bytes out;
  b.read(2990, 100, out);
  EXPECT_EQ(out.size(), 10u);  // cut at its own end, not the spill file's
  const std::string name = "/tmp/morvane_test_packed_" + std::to_string(::getpid());
  b.publish(name);
  EXPECT_EQ(file_bytes(name), pattern(3000, 2));
  a.write(0, text("X"));  // a change moves it to a file of its own
  EXPECT_FALSE(a.packed());
  core::Bytes want = pattern(5000, 1);
  want[0] = 'X';
  EXPECT_EQ(a.read_all(), want);
  EXPECT_EQ(b.read_all(), pattern(3000, 2));
}

TEST(HeldFile, TakenFilesPublishAsCopies) {
  const std::string pulled = random_transfer_name("pull_");
  write_private_file(pulled, text("stored"));
  HeldFile f = HeldFile::take(pulled, 100);
  EXPECT_FALSE(std::filesystem::exists(pulled));
  const std::string out = random_transfer_name("write_");
  f.publish(out);
  f.write(0, text("S"));
  EXPECT_EQ(file_bytes(out), text("stored"));
  EXPECT_EQ(f.read_all(), text("Stored"));
}

}  // namespace
}  // namespace morvane::mount
