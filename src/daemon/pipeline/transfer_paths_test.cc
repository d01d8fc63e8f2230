/*
 * Runs the transfer source and destination functions against the real file system, each test in a
 * fresh directory under /tmp. Refusals are compared by errno, and file contents and entry counts
 * then show that nothing else changed. Some tests swap or plant a name between the opening and the
 * later step, which exercises the repeated checks. The destination refusals need the right to
 * chown files to another user, so that test has to run with root's privileges.
 */
#include "daemon/pipeline/transfer_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "testing/system_errors.h"
#include "testing/real_env.h"
#include "testing/temp_root.h"

namespace morvane::daemon::pipeline {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::mode_of;
using testing::read_text;
using testing::write_text;

// Must be neither root nor the user running the tests, or the ownership checks would accept what
// belongs to it.
constexpr uid_t kOtherUser = 65534;

// A directory of the transfer-file kind, "/tmp/morvane_tp_XXXXXX" (0700),
// and a victim directory outside it that attacks aim at.
class TransferPathsTest : public ::testing::Test {
 protected:
  TransferPathsTest() {
    std::string tmpl = "/tmp/morvane_tp_XXXXXX";
    // mkdtemp replaces the X's in place, so it needs the writable buffer of tmpl, which then holds
    // the real name.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    victim_ = victim_dir_.path() / "victim";
    write_text(victim_, "precious");
  }
  ~TransferPathsTest() override {
    std::error_code ec;
    // The error_code forms are used because a destructor must not throw; a path already gone is
    // fine.
    fs::remove_all(dir_, ec);
    for (const auto& p : direct_) fs::remove(p, ec);
  }

  // A name directly under /tmp, removed after the test.
  fs::path direct(const std::string& suffix) {
    // Extends the unique name from mkdtemp instead of going inside it: "/tmp/morvane_tp_ab12cd"
    // and "src" give "/tmp/morvane_tp_ab12cd_src". The parent is then the shared /tmp itself, not
    // a private directory.
    fs::path p = dir_.string() + "_" + suffix;
    direct_.push_back(p);
    return p;
  }
  // Counts hidden names too, so a leftover ".morvane_" temporary shows up in the total.
  size_t entries(const fs::path& d) {
    size_t n = 0;
    for (auto it = fs::directory_iterator(d); it != fs::directory_iterator(); ++it) ++n;
    return n;
  }
  static std::string read_all(TransferSource& s) {
    std::string out(s.size, '\0');
    s.file->read_at(0, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size()));
    return out;
  }
  static void write(TransferDestination& d, std::string_view text) { d.file().write_all(text); }

  fs::path dir_;
  std::vector<fs::path> direct_;
  testing::TempDir victim_dir_;
  fs::path victim_;
};

TEST_F(TransferPathsTest, HonestSourcesAreRead) {
  const fs::path paths[] = {direct("src"), dir_ / "src", dir_ / "sub" / "src"};
  for (const auto& p : paths) {
    write_text(p, "payload");
    auto s = open_transfer_source(p.string());
    EXPECT_EQ(s.size, 7u) << p;
    EXPECT_EQ(read_all(s), "payload") << p;
  }
}

TEST_F(TransferPathsTest, HonestDestinationsAreCreatedOwnerOnly) {
  const fs::path paths[] = {direct("dst"), dir_ / "dst"};
  for (const auto& p : paths) {
    auto d = create_transfer_destination(testing::real_env(), p.string());
    write(d, "pulled");
    EXPECT_FALSE(fs::exists(p)) << "visible before commit: " << p;
    d.commit();
    EXPECT_EQ(read_text(p), "pulled");
    EXPECT_EQ(mode_of(p), 0600u);
  }
  // An earlier transfer file of our own is replaced, and no temporary stays.
  auto d = create_transfer_destination(testing::real_env(), (dir_ / "dst").string());
  write(d, "again");
  d.commit();
  EXPECT_EQ(read_text(dir_ / "dst"), "again");
  // The one entry is dst; the other destination of the loop lies directly in /tmp.
  EXPECT_EQ(entries(dir_), 1u);
  // Missing parents are made on request.
  auto deep = create_transfer_destination(testing::real_env(), (dir_ / "a" / "b" / "out").string(), true);
  write(deep, "x");
  deep.commit();
  EXPECT_EQ(read_text(dir_ / "a" / "b" / "out"), "x");
}

TEST_F(TransferPathsTest, UncommittedDestinationLeavesNothing) {
  {
    // The inner scope ends d before the count, so its destructor has already unlinked the
    // temporary.
    auto d = create_transfer_destination(testing::real_env(), (dir_ / "dst").string());
    write(d, "half");
  }
  EXPECT_EQ(entries(dir_), 0u);
}

TEST_F(TransferPathsTest, SourceAttacksAreRefused) {
  fs::create_directory_symlink(victim_dir_.path(), dir_ / "linkdir");
  fs::create_symlink(victim_, dir_ / "link");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir_ / "adir");
  struct Case {
    fs::path path;
    int err;
  };
  // The last row has an empty name after its final slash and is refused before the disk is looked
  // at. The link in the middle of a path fails while the parent is resolved, the one at the end
  // when the name itself is examined.
  const Case cases[] = {
      {dir_ / "link", ELOOP},
      {dir_ / "linkdir" / "victim", ELOOP},
      {dir_ / "fifo", EINVAL},  // and does not hang waiting for a writer
      {dir_ / "adir", EISDIR},
      {dir_ / "missing", ENOENT},
      {dir_.string() + "/", EISDIR},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of([&] { open_transfer_source(c.path.string()); }), c.err) << c.path;
}

TEST_F(TransferPathsTest, DestinationAttacksChangeNothingOutside) {
  fs::create_symlink(victim_, dir_ / "link");
  fs::create_directory_symlink(victim_dir_.path(), dir_ / "linkdir");
  fs::create_directory(dir_ / "adir");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  write_text(dir_ / "theirs", "not ours");
  ASSERT_EQ(::chown((dir_ / "theirs").c_str(), kOtherUser, kOtherUser), 0);
  fs::create_directory(dir_ / "open");
  // Set separately because the umask applies to create_directory. Without the sticky bit, write
  // access for others makes the directory unacceptable even though its owner is right.
  fs::permissions(dir_ / "open", fs::perms(0777));
  fs::create_directory(dir_ / "foreign");
  ASSERT_EQ(::chown((dir_ / "foreign").c_str(), kOtherUser, kOtherUser), 0);
  struct Case {
    fs::path path;
    int err;
    bool create_parents = false;
  };
  // The two rows with create_parents must fail before any directory is made: the first stops at
  // the link, the second at the ownership check that the walk does ahead of mkdirat.
  const Case cases[] = {
      {dir_ / "link", ELOOP},
      {dir_ / "linkdir" / "victim", ELOOP},
      {dir_ / "linkdir" / "new" / "file", ELOOP, true},
      {dir_ / "adir", EISDIR},
      {dir_ / "fifo", EEXIST},
      {dir_ / "theirs", EEXIST},
      {dir_ / "open" / "file", EPERM},
      {dir_ / "foreign" / "file", EPERM},
      {dir_ / "foreign" / "new" / "file", EPERM, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { create_transfer_destination(testing::real_env(), c.path.string(), c.create_parents); }),
              c.err)
        << c.path;
  }
  EXPECT_EQ(read_text(victim_), "precious");
  // Only the victim file itself: neither "new" nor a temporary was made through linkdir.
  EXPECT_EQ(entries(victim_dir_.path()), 1u);
  EXPECT_EQ(read_text(dir_ / "theirs"), "not ours");
  EXPECT_EQ(entries(dir_ / "open"), 0u);
  EXPECT_EQ(entries(dir_ / "foreign"), 0u);
}

TEST_F(TransferPathsTest, StickyDirectoryOfRootIsAccepted) {
  fs::create_directory(dir_ / "shared");
  // The sticky bit alone makes the difference here: the same directory with 0777 is refused with
  // EPERM.
  fs::permissions(dir_ / "shared", fs::perms(01777));
  auto d = create_transfer_destination(testing::real_env(), (dir_ / "shared" / "out").string());
  write(d, "ok");
  d.commit();
  EXPECT_EQ(read_text(dir_ / "shared" / "out"), "ok");
}

TEST_F(TransferPathsTest, LinkPlantedWhileWritingIsNotFollowed) {
  const fs::path dst = direct("race");
  auto d = create_transfer_destination(testing::real_env(), dst.string());
  // Text no other process's transfer file holds: other tests and daemons may
  // have temporaries of their own in /tmp meanwhile.
  const std::string plaintext = "owner's plaintext of " + dst.string();
  write(d, plaintext);
  fs::create_symlink(victim_, dst);  // another user wins the race for the name
  // The name was free at creation, so only the second check, made by commit right before the
  // rename, can see the link.
  EXPECT_EQ(error_of([&] { d.commit(); }), ELOOP);
  EXPECT_EQ(read_text(victim_), "precious");
  EXPECT_TRUE(fs::is_symlink(dst));
  // The temporary with the plaintext is gone.
  std::error_code ec;
  // The temporary's random name is not known here, so every candidate in /tmp is compared by
  // content. An entry that vanishes before its status is read is skipped, as it no longer counts
  // as a regular file.
  for (const auto& e : fs::directory_iterator("/tmp")) {
    const std::string name = e.path().filename().string();
    if (name.find(".morvane_") == std::string::npos || !fs::is_regular_file(e.symlink_status(ec)))
      continue;
    EXPECT_NE(read_text(e.path()), plaintext) << e.path();
  }
}

TEST_F(TransferPathsTest, SwappedSourceNameIsNeitherRemovedNorMoved) {
  const fs::path p = dir_ / "src";
  write_text(p, "original");
  auto s = open_transfer_source(p.string());
  // The rename keeps the inode, and while "kept" exists the new file at p cannot get the same one.
  // So the device and inode comparison is sure to tell them apart.
  fs::rename(p, dir_ / "kept");
  write_text(p, "impostor");
  EXPECT_FALSE(remove_transfer_source(s));
  EXPECT_EQ(read_text(p), "impostor");
  // The move copies the opened file and leaves the impostor alone.
  fs::create_directory(dir_ / "inbox");
  move_transfer_source(s, dir_ / "inbox" / "f.inbox");
  EXPECT_EQ(read_text(dir_ / "inbox" / "f.inbox"), "original");
  EXPECT_EQ(read_text(p), "impostor");
}

TEST_F(TransferPathsTest, MoveRenamesOrCopiesAndKeepsTheMode) {
  const fs::path p = dir_ / "src";
  write_text(p, "queued bytes");
  fs::permissions(p, fs::perms(0640));
  fs::create_directory(dir_ / "inbox");
  auto s = open_transfer_source(p.string());
  move_transfer_source(s, dir_ / "inbox" / "a.inbox");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "inbox" / "a.inbox").c_str(), &st), 0);
  // A copy would have made a new inode; both paths lie under dir_, so a rename is possible.
  EXPECT_EQ(st.st_ino, s.inode);  // renamed, not copied
  EXPECT_FALSE(fs::exists(p));

  // Another file system: copied, mode kept, the transfer file removed.
  testing::TempDir shm_dir;  // stands in when /dev/shm is missing
  // Where this is the same file system as /tmp, the move is a plain rename and the checks below
  // still hold. Across file systems renameat fails, and the copy starts as 0600 and gets 0640 only
  // through the chmod after the last write.
  const fs::path other = fs::exists("/dev/shm") ? fs::path("/dev/shm") : shm_dir.path();
  const fs::path dest = other / ("morvane_tp_move_" + std::to_string(::getpid()));
  write_text(p, "queued bytes");
  fs::permissions(p, fs::perms(0640));
  auto s2 = open_transfer_source(p.string());
  move_transfer_source(s2, dest);
  EXPECT_EQ(read_text(dest), "queued bytes");
  EXPECT_EQ(mode_of(dest), 0640u);
  EXPECT_FALSE(fs::exists(p));
  // The destination may lie outside both temporary directories, so no fixture cleanup would reach
  // it.
  fs::remove(dest);
}

TEST_F(TransferPathsTest, BothResolversAgree) {
  fs::create_directories(dir_ / "a" / "b");
  fs::create_directory_symlink(dir_ / "a", dir_ / "l");
  write_text(dir_ / "f", "");
  struct Case {
    fs::path path;
    int err;
  };
  // An err of 0 means nothing is thrown. Empty and "." components are dropped, so "//a/./b/"
  // resolves like "/a/b", while ".." is refused by its text before either resolver runs.
  const Case cases[] = {
      {dir_ / "a" / "b", 0},
      {dir_.string() + "//a/./b/", 0},
      {dir_ / "l" / "b", ELOOP},
      {dir_ / "l", ELOOP},
      {dir_ / "missing", ENOENT},
      {dir_ / "f", ENOTDIR},
      {dir_ / "a" / ".." / "a", EINVAL},
  };
  // false tries openat2 first and falls back to the walk where the kernel lacks it; true goes
  // straight to the walk.
  for (bool walk : {false, true}) {
    for (const auto& c : cases) {
      EXPECT_EQ(error_of([&] { detail::open_dir_no_links(c.path, false, 0, walk); }), c.err)
          << c.path << (walk ? " (walk)" : " (openat2)");
    }
  }
  // The walk makes missing directories and still refuses links on the way.
  detail::open_dir_no_links(dir_ / "n" / "m", true, 0700, true);
  EXPECT_TRUE(fs::is_directory(dir_ / "n" / "m"));
  // The link must not be mistaken for a missing directory: opening it fails with something other
  // than ENOENT, so nothing is created.
  EXPECT_EQ(error_of([&] { detail::open_dir_no_links(dir_ / "l" / "new", true, 0700, true); }),
            ELOOP);
  // l points to a, so a directory made through the link would appear here.
  EXPECT_FALSE(fs::exists(dir_ / "a" / "new"));
}

}  // namespace
}  // namespace morvane::daemon::pipeline
