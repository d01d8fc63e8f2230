#include "mount/mount_fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <utility>

#include "core/crypto/crypto.h"
#include "mount/fuse_ops.h"
#include "mount/log.h"
#include "mount/test_support.h"

namespace morvane::mount {
namespace {

using testing::FakeApi;
using testing::pattern;

constexpr uint64_t kMiB = uint64_t{1} << 20;

core::Bytes text(std::string_view s) { return core::Bytes(s.begin(), s.end()); }

HeldFile held(uint64_t size) {
  HeldFile f;
  f.resize(size);
  return f;
}

// True when none of the transfer files the daemon was handed in `op` calls
// (pull destinations, queued files) is left in /tmp.
bool transfer_files_gone(const FakeApi& api, const std::string& op) {
  for (const auto& c : api.calls_to(op))
    if (std::filesystem::exists(c.other)) return false;
  return true;
}

class MountFsTest : public ::testing::Test {
 protected:
  MountFsTest() : api(std::make_shared<FakeApi>()) {}

  MountFs& fs() {
    if (!fs_) fs_ = std::make_unique<MountFs>(api, 256, max_file, [this] { return now; });
    return *fs_;
  }
  uint64_t lookup(const std::string& name, uint64_t parent = kRootInode) {
    EntryReply e;
    EXPECT_EQ(fs().lookup(parent, name, e), 0) << name;
    return e.ino;
  }
  int lookup_rc(const std::string& name, uint64_t parent = kRootInode) {
    EntryReply e;
    return fs().lookup(parent, name, e);
  }
  uint64_t open(uint64_t ino, int flags = O_RDWR) {
    uint64_t fh = 0;
    EXPECT_EQ(fs().open(ino, flags, fh), 0);
    return fh;
  }
  // An open by name as the kernel makes it: an inode the name no longer
  // shows (ESTALE: another version is stored now) is looked up again and
  // the open made once more. `ino` gets the inode opened.
  uint64_t open_name(const std::string& name, int flags = O_RDONLY, uint64_t* ino = nullptr) {
    uint64_t i = lookup(name), fh = 0;
    int rc = fs().open(i, flags, fh);
    if (rc == ESTALE) {
      i = lookup(name);
      rc = fs().open(i, flags, fh);
    }
    EXPECT_EQ(rc, 0) << name;
    if (ino) *ino = i;
    return fh;
  }
  // The attributes a stat of the name shows.
  struct stat stat_name(const std::string& name) {
    struct stat st {};
    EXPECT_EQ(fs().getattr(lookup(name), st), 0) << name;
    return st;
  }
  core::Bytes read_all(uint64_t ino, uint64_t fh = 0) {
    core::Bytes out;
    EXPECT_EQ(fs().read(ino, fh, 0, 1 << 30, out), 0);
    return out;
  }
  void write(uint64_t ino, uint64_t fh, uint64_t offset, const core::Bytes& data) {
    size_t n = 0;
    ASSERT_EQ(fs().write(ino, fh, offset, data, n), 0);
    ASSERT_EQ(n, data.size());
  }
  std::vector<std::string> names(uint64_t ino, uint64_t offset = 0) {
    std::vector<DirEntryReply> entries;
    EXPECT_EQ(fs().readdir(ino, offset, entries), 0);
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name + (e.is_dir ? "/" : "") + "@" + std::to_string(e.next_offset));
    return out;
  }

  std::shared_ptr<FakeApi> api;
  uint64_t max_file = uint64_t{64} << 20;
  std::chrono::steady_clock::time_point now{};
  std::unique_ptr<MountFs> fs_;
};

// ---- namespace ----

TEST_F(MountFsTest, InodesAreHandedOutOnceAndNeverReused) {
  api->put_file("a", text("1"));
  api->put_file("b", text("2"));
  EXPECT_EQ(lookup("a"), 2u);
  EXPECT_EQ(lookup("b"), 3u);
  EXPECT_EQ(lookup("a"), 2u);
  EXPECT_EQ(fs().unlink(kRootInode, "a"), 0);
  EntryReply e;
  uint64_t fh = 0;
  ASSERT_EQ(fs().create(kRootInode, "a", e, fh), 0);
  EXPECT_EQ(e.ino, 4u);
  EXPECT_EQ(*fs().path_of(4), "a");
  // "." under the root is answered without the daemon.
  const size_t before = api->calls.size();
  EXPECT_EQ(lookup("."), kRootInode);
  EXPECT_EQ(api->calls.size(), before);
}

// The kernel forgets an inode whenever its entry times out unused; the
// version keeps its number all the same while it is its name's version.
// What the mount holds stays bounded: what the kernel holds, what is open,
// and a bounded number of named inodes nothing holds.
TEST_F(MountFsTest, ForgottenInodesKeepTheirNumberWithinABound) {
  constexpr int kNames = 3000;
  for (int i = 0; i < kNames; ++i) api->put_file("d/f" + std::to_string(i), text("x"));
  const uint64_t d = lookup("d");
  const size_t base = fs().inode_records();
  std::vector<uint64_t> inodes;
  for (int i = 0; i < kNames; ++i) {
    inodes.push_back(lookup("f" + std::to_string(i), d));
    if (i % 2 == 0) {
      EXPECT_EQ(lookup("f" + std::to_string(i), d), inodes.back());  // the kernel's count is 2
    }
  }
  EXPECT_EQ(fs().inode_records(), base + kNames);
  const uint64_t kept = open(inodes[7], O_RDONLY);
  for (int i = 0; i < kNames; ++i) fs().forget(inodes[static_cast<size_t>(i)], i % 2 == 0 ? 1 : 2);
  for (int i = 0; i < kNames; i += 2) fs().forget(inodes[static_cast<size_t>(i)], 1);
  EXPECT_EQ(fs().inode_records(), base + kNames);
  size_t held = 0;  // by the kernel again
  for (int i = 0; i < kNames; i += 7, ++held)
    EXPECT_EQ(lookup("f" + std::to_string(i), d), inodes[static_cast<size_t>(i)]);
  core::Bytes out;
  EXPECT_EQ(fs().read(inodes[7], kept, 0, 10, out), 0);
  EXPECT_EQ(out, text("x"));
  fs().release(kept);

  // Every version under one name is an inode of its own; an old version's
  // goes once the kernel lets it go.
  uint64_t last = 0;
  for (int i = 0; i < 1000; ++i) {
    api->put_file("v", text("version " + std::to_string(i)), 1700000000 + i);
    const uint64_t now = lookup("v");
    if (last != 0) {
      EXPECT_NE(now, last);
      fs().forget(last, 1);
    }
    last = now;
  }
  EXPECT_EQ(fs().inode_records(), base + kNames + 1);

  // Past the bound the longest unheld go first, and their names get new
  // numbers when met again; those held stay.
  constexpr size_t kMore = MountFs::kMaxUnheld + 100;
  for (size_t i = 0; i < kMore; ++i) api->put_file("w/g" + std::to_string(i), text("y"));
  std::vector<DirEntryReply> listed;
  ASSERT_EQ(fs().readdir(lookup("w"), 0, listed), 0);
  EXPECT_EQ(listed.size(), kMore + 2);
  EXPECT_EQ(fs().inode_records(), base + held + 2 + MountFs::kMaxUnheld);  // and v, w
  EXPECT_EQ(lookup("f7", d), inodes[7]);  // looked up above: held by the kernel
  EXPECT_NE(lookup("f1", d), inodes[1]);
}

TEST_F(MountFsTest, AttributesBySource) {
  api->put_file("old", text("x"), -5);
  api->put_dir("stored");
  api->put_file("deep/er/file", text("y"));
  struct stat st {};
  ASSERT_EQ(fs().getattr(kRootInode, st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_nlink, 2u);

  ASSERT_EQ(fs().getattr(lookup("old"), st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 0);  // a negative upload date is the epoch
  EXPECT_EQ(st.st_mode, S_IFREG | 0644);
  EXPECT_EQ(st.st_size, 1);
  EXPECT_EQ(st.st_blocks, 1);

  ASSERT_EQ(fs().getattr(lookup("stored"), st), 0);
  EXPECT_EQ(st.st_mode, S_IFDIR | 0755);
  EXPECT_EQ(st.st_nlink, 1u);  // the daemon's directories show one link

  EntryReply made;
  ASSERT_EQ(fs().mkdir(kRootInode, "made", made), 0);
  EXPECT_EQ(made.attr.st_nlink, 2u);
  // A directory that exists only as the parent of stored files can be entered.
  const uint64_t deep = lookup("deep");
  ASSERT_EQ(fs().getattr(deep, st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(lookup_rc("nothing"), ENOENT);
}

TEST_F(MountFsTest, ReaddirOffsetsKindsAndDuplicates) {
  EXPECT_EQ(names(kRootInode), (std::vector<std::string>{"./@1", "../@2"}));
  EXPECT_TRUE(names(kRootInode, 2).empty());
  api->put_file("a/b", text("1"));
  api->put_file("a/c", text("2"));
  api->put_file("f", text("3"));
  EXPECT_EQ(names(kRootInode), (std::vector<std::string>{"./@1", "../@2", "a/@3", "f@4"}));
  EXPECT_EQ(names(kRootInode, 3), (std::vector<std::string>{"f@4"}));
  EXPECT_EQ(names(lookup("a")), (std::vector<std::string>{"./@1", "../@2", "b@3", "c@4"}));
  EXPECT_EQ(api->calls_to("list").back().path, "a");
  // A file still only in an open buffer is found and listed.
  EntryReply e;
  uint64_t fh = 0;
  ASSERT_EQ(fs().create(kRootInode, "new", e, fh), 0);
  EXPECT_EQ(lookup("new"), e.ino);
  EXPECT_EQ(names(kRootInode, 4), (std::vector<std::string>{"new@5"}));
}

// Each namespace change the daemon refuses or cannot take answers an error
// and leaves the local state as it was.
TEST_F(MountFsTest, DaemonFailuresAreErrorsAndChangeNothing) {
  struct Case {
    std::string op;        // the daemon call that fails
    long status;           // 0: no answer
    int expected;
  };
  const std::vector<Case> cases = {
      {"delete", 500, EIO}, {"delete", 404, ENOENT}, {"delete", 0, EIO},
      {"rename", 500, EIO}, {"rename", 404, ENOENT}, {"rename", 0, EIO},
      {"create_dir", 500, EIO}, {"create_dir", 0, EIO},
      {"list", 500, EIO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + std::to_string(c.status));
    api = std::make_shared<FakeApi>();
    fs_.reset();
    api->put_file("f", text("content"));
    api->put_dir("d");
    const uint64_t f = lookup("f"), d = lookup("d");
    api->fail(c.op, c.status);
    EntryReply e;
    if (c.op == "delete") {
      EXPECT_EQ(fs().unlink(kRootInode, "f"), c.expected);
      EXPECT_EQ(fs().rmdir(kRootInode, "d"), c.expected);
    } else if (c.op == "rename") {
      EXPECT_EQ(fs().rename(kRootInode, "f", kRootInode, "g"), c.expected);
    } else if (c.op == "create_dir") {
      EXPECT_EQ(fs().mkdir(kRootInode, "m", e), c.expected);
      EXPECT_FALSE(fs().inode_of("m"));
    } else {
      std::vector<DirEntryReply> entries;
      EXPECT_EQ(fs().readdir(kRootInode, 0, entries), c.expected);
      EXPECT_EQ(fs().rmdir(kRootInode, "d"), c.expected);
    }
    EXPECT_EQ(fs().inode_of("f"), f);
    EXPECT_EQ(fs().inode_of("d"), d);
    EXPECT_FALSE(fs().inode_of("g"));
  }
}

// Names the store refuses are invalid arguments, with the reason in the
// log, before anything is asked of the daemon.
TEST_F(MountFsTest, NamesTheStoreCannotHoldAreInvalid) {
  std::ostringstream logged;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(logged);
  auto& logger = log(kTargetFs);
  logger.sinks().push_back(sink);
  const std::vector<std::string> names = {"a\tb", "new\nline", "bell\a", "del\x7f", "c1\xc2\x85", "\x1b[31m"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    EntryReply e;
    uint64_t fh = 0;
    EXPECT_EQ(fs().lookup(kRootInode, name, e), EINVAL);
    EXPECT_EQ(fs().mkdir(kRootInode, name, e), EINVAL);
    EXPECT_EQ(fs().create(kRootInode, name, e, fh), EINVAL);
    EXPECT_EQ(fs().mknod(kRootInode, name, S_IFREG | 0644, 0, 0, e), EINVAL);
    EXPECT_EQ(fs().rename(kRootInode, "f", kRootInode, name), EINVAL);
    EXPECT_FALSE(fs().inode_of(name));
  }
  logger.sinks().pop_back();
  EXPECT_TRUE(api->calls.empty());
  EXPECT_NE(logged.str().find("'a\\tb'"), std::string::npos) << logged.str();
  EXPECT_NE(logged.str().find("'c1\\u0085'"), std::string::npos) << logged.str();
  EXPECT_NE(logged.str().find("control character"), std::string::npos) << logged.str();
  // Other bytes beyond ASCII are ordinary names.
  api->put_file("caf\xc3\xa9", text("x"));
  EXPECT_EQ(lookup_rc("caf\xc3\xa9"), 0);

  // A name longer than a folder anywhere can hold is refused before the
  // daemon stores what could never be copied out again.
  const std::string longest(255, 'n'), too_long(256, 'n');
  EntryReply e;
  uint64_t fh = 0;
  EXPECT_EQ(fs().create(kRootInode, longest, e, fh), 0);
  EXPECT_EQ(fs().create(kRootInode, too_long, e, fh), ENAMETOOLONG);
  EXPECT_EQ(fs().mkdir(kRootInode, too_long, e), ENAMETOOLONG);
  EXPECT_EQ(fs().rename(kRootInode, "caf\xc3\xa9", kRootInode, too_long), ENAMETOOLONG);
  EXPECT_EQ(api->content(too_long), std::nullopt);
}

TEST_F(MountFsTest, LookupOfAnUnreachableDaemonIsAnErrorNotAbsence) {
  api->put_file("f", text("x"));
  api->fail("attr", 0);
  EXPECT_EQ(lookup_rc("f"), EIO);
  api->fail("attr", 500);
  EXPECT_EQ(lookup_rc("f"), EIO);
}

TEST_F(MountFsTest, RmdirRefusesNonEmptyDirectories) {
  api->put_file("d/x", text("1"));
  api->put_dir("e");
  lookup("d");
  EXPECT_EQ(fs().rmdir(kRootInode, "d"), ENOTEMPTY);
  EXPECT_TRUE(fs().inode_of("d"));
  const uint64_t e = lookup("e");
  EXPECT_EQ(fs().rmdir(kRootInode, "e"), 0);
  EXPECT_FALSE(fs().path_of(e));
}

// Removing a folder's last entry through the mount leaves the folder, as on
// any file system, so rm -r ends with an rmdir that finds it.
TEST_F(MountFsTest, RemovingTheLastEntryKeepsTheFolder) {
  api->put_file("sub/a", text("1"));
  api->put_file("sub/b", text("2"));
  api->put_file("x/y/z", text("3"));
  api->put_file("m/f", text("4"));
  const uint64_t sub = lookup("sub");
  lookup("a", sub);
  lookup("b", sub);
  ASSERT_EQ(fs().unlink(sub, "a"), 0);
  ASSERT_EQ(fs().unlink(sub, "b"), 0);
  EXPECT_EQ(lookup_rc("sub"), 0);
  EXPECT_EQ(names(kRootInode), (std::vector<std::string>{"./@1", "../@2", "m/@3", "sub/@4", "x/@5"}));
  EXPECT_EQ(fs().rmdir(kRootInode, "sub"), 0);
  EXPECT_EQ(lookup_rc("sub"), ENOENT);

  // Nested folders known only from a file, as rm -r takes them apart.
  const uint64_t x = lookup("x");
  const uint64_t y = lookup("y", x);
  lookup("z", y);
  ASSERT_EQ(fs().unlink(y, "z"), 0);
  EXPECT_EQ(fs().rmdir(x, "y"), 0);
  EXPECT_EQ(fs().rmdir(kRootInode, "x"), 0);

  // Moving the last file out leaves its folder too.
  const uint64_t m = lookup("m");
  lookup("f", m);
  ASSERT_EQ(fs().rename(m, "f", kRootInode, "f"), 0);
  EXPECT_EQ(lookup_rc("m"), 0);
  EXPECT_EQ(fs().rmdir(kRootInode, "m"), 0);
  EXPECT_EQ(names(kRootInode), (std::vector<std::string>{"./@1", "../@2", "f@3"}));
}

TEST_F(MountFsTest, RenameIsAlwaysSentAndTheInodeFollows) {
  api->put_file("f", text("old"));
  api->put_file("g", text("replaced"));
  const uint64_t f = lookup("f");
  const uint64_t g = lookup("g");
  const uint64_t fh = open(f);
  write(f, fh, 0, text("new"));
  // An editor's save: the renamed file takes the name over.
  ASSERT_EQ(fs().rename(kRootInode, "f", kRootInode, "g"), 0);
  EXPECT_EQ(api->calls_to("rename").front().other, "g");
  EXPECT_EQ(fs().inode_of("g"), f);
  EXPECT_FALSE(fs().path_of(g));
  EXPECT_FALSE(fs().inode_of("f"));
  ASSERT_EQ(fs().flush(fh), 0);
  EXPECT_EQ(api->content("g"), text("new"));
  EXPECT_FALSE(api->content("f"));

  // A file not yet written back is unknown to the daemon and moves here only.
  EntryReply e;
  uint64_t created = 0;
  ASSERT_EQ(fs().create(kRootInode, "tmp", e, created), 0);
  write(e.ino, created, 0, text("draft"));
  ASSERT_EQ(fs().rename(kRootInode, "tmp", kRootInode, "final"), 0);
  fs().release(created);
  EXPECT_EQ(api->content("final"), text("draft"));
  EXPECT_FALSE(api->content("tmp"));
}

// The daemon refuses a name it holds; the mount replaces the stored target
// as rename(2) does, and a failure on the way loses neither file.
TEST_F(MountFsTest, RenameOntoAStoredPathReplacesIt) {
  struct Case {
    std::string name;
    std::string from, to;
    std::function<void(FakeApi&)> fault;
    int expected;
  };
  const auto none = [](FakeApi&) {};
  const std::vector<Case> cases = {
      {"file onto file", "f", "g", none, 0},
      {"setting the target aside fails", "f", "g", [](FakeApi& a) { a.fail("rename", 500, 1, 1); }, EIO},
      {"the rename retried fails", "f", "g", [](FakeApi& a) { a.fail("rename", 500, 2, 1); }, EIO},
      {"the daemon goes while checking", "f", "g", [](FakeApi& a) { a.fail("attr", 0); }, EIO},
      {"deleting the replaced file fails", "f", "g", [](FakeApi& a) { a.fail("delete", 500); }, 0},
      {"file onto directory", "f", "full", none, EISDIR},
      {"directory onto file", "empty", "g", none, ENOTDIR},
      {"directory onto a directory with files", "empty", "full", none, ENOTEMPTY},
      {"directory onto an empty directory", "full", "empty", none, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api = std::make_shared<FakeApi>();
    fs_.reset();
    api->put_file("f", text("new"));
    api->put_file("g", text("old"));
    api->put_dir("empty");
    api->put_dir("full");
    api->put_file("full/x", text("x"));
    c.fault(*api);
    ASSERT_EQ(fs().rename(kRootInode, c.from, kRootInode, c.to), c.expected);
    api->clear_failure("rename");
    api->clear_failure("attr");
    std::set<std::string> stored;
    for (const auto& e : api->request_list_files("")) stored.insert(e.virtual_path);
    if (c.expected != 0) {
      EXPECT_EQ(stored, (std::set<std::string>{"empty", "f", "full", "g"}));
      EXPECT_EQ(api->content("f"), text("new"));
      EXPECT_EQ(api->content("g"), text("old"));
      continue;
    }
    EXPECT_FALSE(stored.count(c.from));
    EXPECT_TRUE(stored.count(c.to));
    if (c.from == "f") EXPECT_EQ(api->content("g"), text("new"));
    else EXPECT_EQ(api->content("empty/x"), text("x"));
    // Only a failed delete leaves the set-aside target behind.
    EXPECT_EQ(stored.size(), c.name.starts_with("deleting") ? 4u : 3u);
  }
}

TEST_F(MountFsTest, UnlinkOfAFileOnlyInABufferDropsIt) {
  EntryReply e;
  uint64_t fh = 0;
  ASSERT_EQ(fs().create(kRootInode, "tmp", e, fh), 0);
  write(e.ino, fh, 0, text("x"));
  EXPECT_EQ(fs().unlink(kRootInode, "tmp"), 0);
  fs().release(fh);
  EXPECT_TRUE(api->calls_to("queue").empty());
}

TEST_F(MountFsTest, StatfsCounts) {
  api->quota = {10000, 5000, 5000};
  struct statvfs st {};
  fs().statfs(st);
  EXPECT_EQ(st.f_blocks, 3u);
  EXPECT_EQ(st.f_bfree, 1u);
  EXPECT_EQ(st.f_files, 1000000u);
  EXPECT_EQ(st.f_ffree, 999999u);  // the root's inode
  EXPECT_EQ(st.f_namemax, 255u);
  api->fail("quota", 0);
  fs().statfs(st);
  EXPECT_EQ(st.f_blocks, 0u);
}

TEST_F(MountFsTest, MknodMakesOnlyRegularFiles) {
  EntryReply e;
  EXPECT_EQ(fs().mknod(kRootInode, "fifo", S_IFIFO | 0644, 1, 2, e), EOPNOTSUPP);
  ASSERT_EQ(fs().mknod(kRootInode, "file", S_IFREG | 0644, 1000, 1001, e), 0);
  EXPECT_EQ(e.attr.st_uid, 1000u);
  EXPECT_EQ(e.attr.st_gid, 1001u);
  EXPECT_EQ(lookup("file"), e.ino);
}

// ---- open files and write-back ----

TEST_F(MountFsTest, ReadOnlyOpensTakeAHandleButNoEntry) {
  api->put_file("f", text("x"));
  const uint64_t f = lookup("f");
  const uint64_t a = open(f, O_RDONLY), b = open(f, O_RDONLY);
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(fs().open_entry(a), nullptr);
  EXPECT_EQ(fs().flush(a), 0);
  fs().release(a);
  EXPECT_TRUE(api->calls_to("queue").empty());
  // An open that reads nothing fetches nothing: the daemon holds the
  // version for it until its release.
  EXPECT_TRUE(api->calls_to("pull").empty());
  EXPECT_EQ(api->holds(), 1u);
  fs().release(b);
  EXPECT_EQ(api->holds(), 0u);

  // Given a releaser, a release hands the hold over and asks nothing itself.
  std::vector<std::string> handed;
  fs().release_holds_with([&handed](std::string hold) { handed.push_back(std::move(hold)); });
  const uint64_t c = open(f, O_RDONLY);
  const size_t releases = api->calls_to("release").size();
  fs().release(c);
  EXPECT_EQ(api->calls_to("release").size(), releases);
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].size(), 32u);
}

TEST_F(MountFsTest, OpenForWriteStartsEmptyOnlyForFilesTheDaemonLacks) {
  api->put_file("f", text("stored"));
  const uint64_t f = lookup("f");
  api->fail("pull", 500);  // no session key, peers unreachable...
  uint64_t fh = 0;
  EXPECT_EQ(fs().open(f, O_WRONLY, fh), EIO);
  EXPECT_EQ(fs().open_entry(fh), nullptr);
  api->fail("attr", 0);  // and when the daemon cannot say either
  EXPECT_EQ(fs().open(f, O_WRONLY, fh), EIO);
  api->clear_failure("attr");
  // Out of memory is said as such, for an open and for a truncation, and
  // the stored file stays.
  api->fail("pull", FakeApi::kOutOfMemory);
  EXPECT_EQ(fs().open(f, O_WRONLY, fh), ENOMEM);
  EXPECT_EQ(fs().open_entry(fh), nullptr);
  struct stat st {};
  EXPECT_EQ(fs().setattr(f, std::nullopt, 2, st), ENOMEM);
  EXPECT_EQ(api->content("f"), text("stored"));
  api->clear_failure("pull");
  // A file the daemon does not hold (made by mknod, say) starts empty.
  EntryReply e;
  ASSERT_EQ(fs().mknod(kRootInode, "n", S_IFREG | 0644, 0, 0, e), 0);
  ASSERT_EQ(fs().open(e.ino, O_WRONLY, fh), 0);
  ASSERT_NE(fs().open_entry(fh), nullptr);
  EXPECT_TRUE(fs().open_entry(fh)->buffer.empty());
  EXPECT_TRUE(transfer_files_gone(*api, "pull"));
}

TEST_F(MountFsTest, WritesPadWithZerosAndGrowTheSize) {
  EntryReply e;
  uint64_t fh = 0;
  ASSERT_EQ(fs().create(kRootInode, "f", e, fh), 0);
  write(e.ino, fh, 10, text("abc"));
  struct stat st {};
  ASSERT_EQ(fs().getattr(e.ino, st), 0);
  EXPECT_EQ(st.st_size, 13);
  const auto content = read_all(e.ino, fh);  // the handle's own bytes
  EXPECT_EQ(content, (core::Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c'}));
}

TEST_F(MountFsTest, SizesBeyondTheMachineAreRefused) {
  max_file = 1000;
  EntryReply e;
  uint64_t fh = 0;
  ASSERT_EQ(fs().create(kRootInode, "f", e, fh), 0);
  size_t n = 0;
  EXPECT_EQ(fs().write(e.ino, fh, 999, text("ab"), n), EFBIG);
  EXPECT_EQ(fs().write(e.ino, fh, UINT64_MAX - 1, text("ab"), n), EFBIG);
  struct stat st {};
  EXPECT_EQ(fs().setattr(e.ino, fh, uint64_t{100} << 30, st), EFBIG);
  EXPECT_EQ(fs().setattr(e.ino, fh, 1000, st), 0);
  EXPECT_EQ(st.st_size, 1000);
}

// Flush sends the changed 4 MiB slices of a file opened with content, or the
// whole file through the queue.
TEST_F(MountFsTest, FlushSlicing) {
  struct Case {
    std::string name;
    uint64_t new_size;                   // size after the change
    std::vector<uint64_t> patches;       // chunk indexes patched, in order
    bool queued;
  };
  const std::vector<Case> cases = {
      {"second slice changed", 9 * kMiB, {1}, false},
      // Slice 2 grows into a full slice, slice 3 is new: the stored file
      // has no chunk 3 to replace, so the whole file goes, unrefused.
      {"grown", 13 * kMiB, {}, true},
      {"grown within its last slice", 10 * kMiB, {2}, false},
      {"shrunk", 3 * kMiB, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api = std::make_shared<FakeApi>();
    fs_.reset();
    api->put_file("f", pattern(9 * kMiB));
    const uint64_t f = lookup("f");
    const uint64_t fh = open(f);
    struct stat st {};
    ASSERT_EQ(fs().setattr(f, fh, c.new_size, st), 0);
    if (c.new_size != 10 * kMiB) write(f, fh, 5 * kMiB, text("changed"));
    if (c.new_size < 5 * kMiB) {
      ASSERT_EQ(fs().setattr(f, fh, c.new_size, st), 0);
    }
    ASSERT_EQ(fs().flush(fh), 0);
    std::vector<uint64_t> patched;
    for (const auto& call : api->calls_to("patch")) patched.push_back(call.index);
    EXPECT_EQ(patched, c.patches);
    EXPECT_EQ(api->calls_to("queue").size(), c.queued ? 1u : 0u);
    if (!c.patches.empty()) {
      EXPECT_EQ(api->calls_to("patch")[0].bytes.size(), std::min(c.new_size - c.patches[0] * 4 * kMiB, 4 * kMiB));
    }
    EXPECT_TRUE(api->refusals.empty()) << api->refusals.front();
    // Whatever the road, the daemon ends with the handle's bytes.
    EXPECT_EQ(api->content("f"), fs().open_entry(fh)->buffer.read_all());
    // Nothing changed since: the next flush sends nothing.
    const size_t calls = api->calls.size();
    ASSERT_EQ(fs().flush(fh), 0);
    EXPECT_EQ(api->calls.size(), calls);
  }
}

TEST_F(MountFsTest, TruncatedToEmptyQueuesAnEmptyFile) {
  api->put_file("f", pattern(kMiB));
  const uint64_t f = lookup("f");
  const uint64_t fh = open(f);
  struct stat st {};
  ASSERT_EQ(fs().setattr(f, fh, 0, st), 0);
  ASSERT_EQ(fs().flush(fh), 0);
  ASSERT_EQ(api->calls_to("queue").size(), 1u);
  EXPECT_TRUE(api->content("f")->empty());
}

TEST_F(MountFsTest, TruncateWithoutAHandleChangesTheStoredFile) {
  api->put_file("f", text("0123456789"));
  const uint64_t f = lookup("f");
  EXPECT_EQ(read_all(f), text("0123456789"));
  struct stat st {};
  ASSERT_EQ(fs().setattr(f, std::nullopt, 4, st), 0);
  EXPECT_EQ(st.st_size, 4);
  EXPECT_EQ(api->content("f"), text("0123"));
  EXPECT_EQ(read_all(f), text("0123"));  // not the cached old bytes
}

// A truncation to the size a file has (an O_TRUNC open of an empty file)
// changes nothing, so it stores nothing: not over a version pushed from
// elsewhere while the file is open here, not the same bytes again.
TEST_F(MountFsTest, ATruncationToTheSameSizeStoresNothing) {
  // Made here, stored empty, then pushed from elsewhere; another program
  // here opens it with O_TRUNC and closes it.
  EntryReply e;
  uint64_t first = 0;
  ASSERT_EQ(fs().create(kRootInode, "f", e, first), 0);
  ASSERT_EQ(fs().fsync(first), 0);
  EXPECT_EQ(api->content("f"), core::Bytes{});
  api->put_file("f", text("pushed"), 1700000100);
  const uint64_t second = open(e.ino, O_WRONLY | O_TRUNC);
  struct stat st {};
  ASSERT_EQ(fs().setattr(e.ino, second, 0, st), 0);
  ASSERT_EQ(fs().flush(second), 0);
  fs().release(second);
  fs().release(first);
  EXPECT_EQ(api->content("f"), text("pushed"));
  EXPECT_EQ(api->calls_to("queue").size(), 1u);

  // A stored file cut to its own size, through a handle and without one.
  api->put_file("g", text("0123"));
  const uint64_t g = lookup("g");
  const uint64_t fh = open(g);
  ASSERT_EQ(fs().setattr(g, fh, 4, st), 0);
  ASSERT_EQ(fs().flush(fh), 0);
  fs().release(fh);
  ASSERT_EQ(fs().setattr(g, std::nullopt, 4, st), 0);
  EXPECT_EQ(st.st_size, 4);
  EXPECT_EQ(api->calls_to("queue").size(), 1u);
  EXPECT_TRUE(api->calls_to("patch").empty());
}

// Slices are patched only onto the version the file was opened at: each
// patch names it, the next one chains onto the hash the daemon answers, a
// file still queued goes whole without a refused patch first, and a version
// pushed meanwhile makes the whole file go.
TEST_F(MountFsTest, PatchesGoOnlyOntoTheVersionOpened) {
  const core::Bytes v1 = pattern(9 * kMiB, 1);
  api->put_file("f", v1);
  const uint64_t f = lookup("f");
  uint64_t fh = open(f);
  write(f, fh, 1, text("A"));
  ASSERT_EQ(fs().flush(fh), 0);
  // A second write-back patches onto what the first one stored.
  write(f, fh, 5 * kMiB, text("B"));
  ASSERT_EQ(fs().flush(fh), 0);
  const auto patches = api->calls_to("patch");
  ASSERT_EQ(patches.size(), 2u);
  EXPECT_EQ(patches[0].base, core::blake3_hex(v1));
  core::Bytes after_first = v1;
  after_first[1] = 'A';
  EXPECT_EQ(patches[1].base, core::blake3_hex(after_first));
  EXPECT_TRUE(api->calls_to("queue").empty());
  const core::Bytes view = fs().open_entry(fh)->buffer.read_all();
  EXPECT_EQ(api->content("f"), view);

  // Pushed from elsewhere while open: the patch is refused, the whole view goes.
  api->put_file("f", pattern(9 * kMiB, 2), 1700000100);
  write(f, fh, 6 * kMiB, text("D"));
  ASSERT_EQ(fs().flush(fh), 0);
  EXPECT_EQ(api->calls_to("queue").size(), 1u);
  EXPECT_EQ(api->content("f"), fs().open_entry(fh)->buffer.read_all());
  fs().release(fh);

  // Still queued: no hash to patch onto, so no patch is tried.
  api->put_queued("q", pattern(5 * kMiB, 3), 1700000200);
  const uint64_t q = lookup("q");
  const size_t patches_before = api->calls_to("patch").size();
  fh = open(q);
  write(q, fh, 0, text("E"));
  ASSERT_EQ(fs().flush(fh), 0);
  EXPECT_EQ(api->calls_to("patch").size(), patches_before);
  EXPECT_EQ(api->calls_to("queue").size(), 2u);
  fs().release(fh);

  // Opened, not changed, closed: nothing is sent, so a push made meanwhile stays.
  fh = open(f);
  api->put_file("f", text("pushed"), 1700000300);
  ASSERT_EQ(fs().flush(fh), 0);
  fs().release(fh);
  EXPECT_EQ(api->content("f"), text("pushed"));
}

// The daemon holds either the version the handle started from or the one
// it wrote, whatever fails on the way: a change of more than one slice is
// never sent as several patches, which a failure (or an open) between them
// would meet half applied.
TEST_F(MountFsTest, AWriteBackStoresAWholeVersionOrNone) {
  struct Case {
    std::string name;
    std::vector<uint64_t> offsets;  // one byte changed at each
    bool patch_fails, queue_fails;
    bool stored;  // the new version (else the old one stays)
  };
  const std::vector<Case> cases = {
      {"two slices, the second patch and the queue would fail", {1, 5 * kMiB}, false, true, false},
      {"two slices, the second patch would fail", {1, 5 * kMiB}, false, false, true},
      {"three slices, both roads fail", {0, 4 * kMiB, 8 * kMiB}, true, true, false},
      {"one slice, its patch fails, the queue fails", {4 * kMiB}, true, true, false},
      {"one slice, its patch fails", {4 * kMiB}, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api = std::make_shared<FakeApi>();
    fs_.reset();
    const core::Bytes old = pattern(9 * kMiB, 4);
    api->put_file("f", old);
    const uint64_t f = lookup("f");
    const uint64_t fh = open(f);
    for (const uint64_t at : c.offsets) write(f, fh, at, text("x"));
    // The second patch fails, or every one does.
    api->fail("patch", 500, c.patch_fails ? 0 : 1);
    if (c.queue_fails) api->fail("queue", 500);
    EXPECT_EQ(fs().flush(fh), c.stored ? 0 : EIO);
    EXPECT_LE(api->calls_to("patch").size(), 1u);
    EXPECT_EQ(api->content("f"), c.stored ? fs().open_entry(fh)->buffer.read_all() : old);
  }
}

TEST_F(MountFsTest, FailedWriteBackKeepsTheBufferForTheNextTry) {
  EntryReply e;
  uint64_t fh = 0;
  ASSERT_EQ(fs().create(kRootInode, "f", e, fh), 0);
  write(e.ino, fh, 0, text("data"));
  api->fail("queue", 500);
  EXPECT_EQ(fs().flush(fh), EIO);
  EXPECT_FALSE(fs().open_entry(fh)->flushed);
  EXPECT_TRUE(transfer_files_gone(*api, "queue"));  // the failed transfer file is removed
  EXPECT_EQ(fs().fsync(fh), EIO);            // fsync tries what flush tries
  api->clear_failure("queue");
  EXPECT_EQ(fs().fsync(fh), 0);
  EXPECT_EQ(api->content("f"), text("data"));
  // The release that follows a failure queues the buffer again.
  write(e.ino, fh, 0, text("DATA"));
  api->fail("queue", 0);
  EXPECT_EQ(fs().flush(fh), EIO);
  api->clear_failure("queue");
  fs().release(fh);
  EXPECT_EQ(api->content("f"), text("DATA"));
  EXPECT_EQ(fs().open_entry(fh), nullptr);
}

// A daemon whose disk is full answers 507: the writer hears ENOSPC, and
// stores the file once space is back. Any other refusal stays an I/O error.
TEST_F(MountFsTest, AFullDiskIsNoSpaceLeft) {
  for (const auto& [status, expected] : {std::pair{507L, ENOSPC}, std::pair{500L, EIO}}) {
    SCOPED_TRACE(status);
    EntryReply e;
    uint64_t fh = 0;
    const std::string name = "f" + std::to_string(status);
    ASSERT_EQ(fs().create(kRootInode, name.c_str(), e, fh), 0);
    write(e.ino, fh, 0, text("data"));
    api->fail("queue", status);
    EXPECT_EQ(fs().flush(fh), expected);
    api->clear_failure("queue");
    EXPECT_EQ(fs().flush(fh), 0);
    EXPECT_EQ(api->content(name), text("data"));
    fs().release(fh);
  }
}

TEST_F(MountFsTest, ReleaseOfAnEmptyUnflushedEntrySendsNothing) {
  EntryReply e;
  uint64_t fh = 0;
  ASSERT_EQ(fs().create(kRootInode, "f", e, fh), 0);
  fs().release(fh);
  EXPECT_TRUE(api->calls.empty());
}

// ---- reads and the cache ----

TEST_F(MountFsTest, ReadRanges) {
  api->put_file("f", pattern(100));
  const uint64_t f = lookup("f");
  core::Bytes out;
  ASSERT_EQ(fs().read(f, 0, 10, 4096, out), 0);
  EXPECT_EQ(out.size(), 90u);
  ASSERT_EQ(fs().read(f, 0, 100, 4096, out), 0);
  EXPECT_TRUE(out.empty());
  ASSERT_EQ(fs().read(f, 0, 1000, 4096, out), 0);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(api->calls_to("pull").size(), 1u);
  EXPECT_EQ(fs().read(99, 0, 0, 1, out), ENOENT);
  EXPECT_TRUE(transfer_files_gone(*api, "pull"));
}

TEST_F(MountFsTest, CacheLifeAndFailedDownloads) {
  api->put_file("f", text("v1"));
  const uint64_t f = lookup("f");
  read_all(f);
  now += std::chrono::seconds(10);
  read_all(f);
  EXPECT_EQ(api->calls_to("pull").size(), 1u);
  now += std::chrono::seconds(301);
  read_all(f);
  EXPECT_EQ(api->calls_to("pull").size(), 2u);

  api->put_file("g", text("x"));
  const uint64_t g = lookup("g");
  api->fail("pull", 500);
  core::Bytes out;
  EXPECT_EQ(fs().read(g, 0, 0, 10, out), EIO);
  api->clear_failure("pull");
  EXPECT_EQ(read_all(g), text("x"));  // the failure was not cached
}

// A file rewritten through the mount reads back its new content at once.
TEST_F(MountFsTest, WritesInvalidateTheCache) {
  api->put_file("f", text("old content"));
  const uint64_t f = lookup("f");
  EXPECT_EQ(read_all(f), text("old content"));
  const uint64_t fh = open(f, O_WRONLY);
  write(f, fh, 0, text("NEW"));
  EXPECT_EQ(fs().cached_files(), 0u);
  // Another reader sees the writer's bytes before the write-back and after.
  EXPECT_EQ(read_all(f), text("NEW content"));
  ASSERT_EQ(fs().flush(fh), 0);
  fs().release(fh);
  EXPECT_EQ(read_all(f), text("NEW content"));

  // Rename and unlink drop the cached bytes under both names.
  api->put_file("a", text("a1"));
  api->put_file("b", text("b1"));
  EXPECT_EQ(read_all(lookup("a")), text("a1"));
  EXPECT_EQ(read_all(lookup("b")), text("b1"));
  ASSERT_EQ(fs().rename(kRootInode, "a", kRootInode, "b"), 0);
  EXPECT_EQ(read_all(lookup("b")), text("a1"));
  ASSERT_EQ(fs().unlink(kRootInode, "b"), 0);
  api->put_file("b", text("b2"));
  EXPECT_EQ(read_all(lookup("b")), text("b2"));
}

// A cached file is served only while it is the file's current version: an
// open checks the daemon's record and drops bytes of an older one.
TEST_F(MountFsTest, OpensServeOnlyTheCurrentVersion) {
  uint64_t opened = 0;  // the inode the last open was made on
  const auto read_opened = [&](const std::string& name) {
    const uint64_t fh = open_name(name, O_RDONLY, &opened);
    core::Bytes out = read_all(opened, fh);
    fs().release(fh);
    return out;
  };
  std::vector<uint64_t> stale;  // inodes whose attributes the kernel was told to drop
  fs().on_stale_attributes([&](uint64_t ino) { stale.push_back(ino); });
  api->put_file("f", text("version one"), 1700000000);
  const uint64_t f = lookup("f");
  const auto records = [&] { return api->calls_to("attr").size() + api->calls_to("hold").size(); };
  const size_t attrs_before = records();
  EXPECT_EQ(read_opened("f"), text("version one"));
  EXPECT_EQ(read_opened("f"), text("version one"));
  EXPECT_EQ(opened, f);
  EXPECT_EQ(api->calls_to("pull").size(), 1u);  // the same version is served from the cache
  // A look at the record per lookup and per open: a cache miss keeps the
  // bytes under the version its open found.
  EXPECT_EQ(records() - attrs_before, 4u);

  // Replaced elsewhere: by a longer file, then by one of the same size,
  // then patched in place (size and date stay, the content's hash does
  // not). A lookup after the change gives the new version an inode of its
  // own: the kernel's size and pages of one never serve another.
  std::set<uint64_t> inodes{f};
  for (const auto& [content, date] : std::vector<std::pair<std::string, int64_t>>{
           {"version two, longer", 1700000100}, {"version 3!!, longer", 1700000200},
           {"version 3??, longer", 1700000200}}) {
    api->put_file("f", text(content), date);
    EXPECT_EQ(read_opened("f"), text(content));
    EXPECT_TRUE(inodes.insert(opened).second) << content;
  }
  EXPECT_TRUE(stale.empty());
  // An open of the inode the kernel looked up before the change, with
  // nothing open on it, opens the new version: the inode takes it up (its
  // size and time as fstat shows them), and the kernel is told to drop what
  // it holds for it.
  for (const auto& [content, date] : std::vector<std::pair<std::string, int64_t>>{
           {"version four", 1700000300}, {"version 4!!!", 1700000300}}) {
    api->put_file("f", text(content), date);
    const uint64_t looked_up = opened;
    uint64_t fh = 0;
    ASSERT_EQ(fs().open(looked_up, O_RDONLY, fh), 0) << content;
    EXPECT_EQ(read_all(looked_up, fh), text(content));
    struct stat st {};
    EXPECT_EQ(fs().getattr(looked_up, st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(std::string(content).size()));
    EXPECT_EQ(st.st_mtim.tv_sec, date);
    fs().release(fh);
    ASSERT_FALSE(stale.empty());
    EXPECT_EQ(stale.back(), looked_up);
    EXPECT_EQ(read_opened("f"), text(content));
    EXPECT_EQ(opened, looked_up) << "the version's inode";
  }

  // Queued twice within one second with the same size: the record has no
  // hash yet and cannot tell the two apart, so a version that young is not
  // kept past its open.
  const int64_t now_s = static_cast<int64_t>(::time(nullptr));
  api->put_queued("g", text("AAAA"), now_s);
  EXPECT_EQ(read_opened("g"), text("AAAA"));
  api->put_queued("g", text("BBBB"), now_s);
  EXPECT_EQ(read_opened("g"), text("BBBB"));

  // Removed elsewhere: never served under its name again.
  const uint64_t last_f = *fs().inode_of("f");
  api->request_delete_file("f");
  uint64_t fh = 0;
  EXPECT_EQ(fs().open(last_f, O_RDONLY, fh), ENOENT);
  EXPECT_EQ(fs().cached_files(), 1u);  // g's only
}

// A daemon whose next pull comes just after a change made elsewhere.
class ChangedAtPull : public FakeApi {
 public:
  std::function<void(FakeApi&)> change;
  void request_pull(const std::string& virtual_path, const std::string& dest_path) override {
    if (auto c = std::exchange(change, {})) c(*this);
    FakeApi::request_pull(virtual_path, dest_path);
  }
};

// A change elsewhere that lands between an open's look at the record and
// its fetch of the bytes (a version still queued, which the daemon does not
// hold, is fetched at the open): the open looks again and opens what the
// name holds then, never a handle whose first read fails.
TEST_F(MountFsTest, AChangeElsewhereDuringAnOpenIsSeenByThatOpen) {
  auto changing = std::make_shared<ChangedAtPull>();
  api = changing;
  struct Case {
    const char* what;
    std::function<void(FakeApi&)> change;
    int open;
    const char* reads;
  };
  const Case cases[] = {
      {"removed", [](FakeApi& a) { a.request_delete_file("f"); }, ENOENT, ""},
      {"replaced", [](FakeApi& a) { a.put_file("f", text("the next one"), 1700000100); }, 0, "the next one"},
      {"removed, the pull failing",
       [](FakeApi& a) {
         a.request_delete_file("f");
         a.fail("pull", 500, 0, 1);
       },
       ENOENT, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    api->put_queued("f", text("the first"), 1700000000);
    const uint64_t ino = lookup("f");
    changing->change = c.change;
    uint64_t fh = 0;
    ASSERT_EQ(fs().open(ino, O_RDONLY, fh), c.open);
    if (c.open != 0) continue;
    EXPECT_EQ(read_all(ino, fh), text(c.reads));
    fs().release(fh);
  }
}

// An open of a name that exists opens a version of it however often the
// name changes elsewhere, also when a new version lands at each of the
// open's looks at the daemon (the kernel retries a stale open only once):
// for reading and for writing, each handle one version through reads and
// fstat. Only an inode with handles open on it keeps its version and has
// the kernel look the name up again.
TEST_F(MountFsTest, AnOpenOfANameChangedElsewhereOpensAVersionOfIt) {
  api->put_file("f", text("v0"), 1700000000);
  int pushed = 0;
  api->before_hold = [&](FakeApi& a, const std::string& path) {
    ++pushed;
    a.put_file(path, text("v" + std::to_string(pushed)), 1700000000 + pushed);
  };
  // As the kernel opens a name: its entry, an open, and after ESTALE one
  // more lookup and open.
  const auto open_as_kernel = [&](uint64_t ino, int flags, uint64_t& fh) {
    int rc = fs().open(ino, flags, fh);
    if (rc == ESTALE) rc = fs().open(lookup("f"), flags, fh);
    return rc;
  };
  for (int i = 0; i < 4; ++i) {
    const uint64_t ino = lookup("f");
    uint64_t fh = 0;
    ASSERT_EQ(open_as_kernel(ino, O_RDONLY, fh), 0) << i;
    const std::string want = "v" + std::to_string(pushed);
    EXPECT_EQ(read_all(ino, fh), text(want));
    struct stat st {};
    EXPECT_EQ(fs().getattr(ino, st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(want.size()));
    fs().release(fh);
  }
  api->before_hold = {};

  // A writer's open (no hold: the record is asked for) after a change.
  const uint64_t ino = lookup("f");
  api->put_file("f", text("written elsewhere"), 1700000100);
  uint64_t fh = 0;
  ASSERT_EQ(fs().open(ino, O_RDWR, fh), 0);
  EXPECT_EQ(read_all(ino, fh), text("written elsewhere"));
  fs().release(fh);

  // A reader holds the inode: its version stays, the open of that inode is
  // looked up again and opens the new version's inode.
  const uint64_t held = lookup("f");
  const uint64_t reader = open(held, O_RDONLY);
  api->put_file("f", text("newer"), 1700000200);
  EXPECT_EQ(fs().open(held, O_RDONLY, fh), ESTALE);
  const uint64_t fresh = lookup("f");
  EXPECT_NE(fresh, held);
  ASSERT_EQ(fs().open(fresh, O_RDONLY, fh), 0);
  EXPECT_EQ(read_all(fresh, fh), text("newer"));
  EXPECT_EQ(read_all(held, reader), text("written elsewhere"));
  fs().release(fh);
  fs().release(reader);
}

// A folder the daemon knows only from the files pushed below it shows one
// time, look after look, as the root does.
TEST_F(MountFsTest, FoldersKnownOnlyFromFilesKeepTheirTime) {
  api->put_file("docs/a.txt", text("a"), 1700000000);
  const struct stat first = stat_name("docs");
  struct stat root_first {};
  ASSERT_EQ(fs().getattr(kRootInode, root_first), 0);
  ASSERT_TRUE(S_ISDIR(first.st_mode));
  // The clock moves on between the looks.
  timespec pause{0, 20 * 1000 * 1000};
  ::nanosleep(&pause, nullptr);
  const struct stat again = stat_name("docs");
  struct stat root_again {};
  ASSERT_EQ(fs().getattr(kRootInode, root_again), 0);
  EXPECT_EQ(again.st_ino, first.st_ino);
  EXPECT_EQ(again.st_mtim.tv_sec, first.st_mtim.tv_sec);
  EXPECT_EQ(again.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
  EXPECT_EQ(root_again.st_mtim.tv_nsec, root_first.st_mtim.tv_nsec);
  EXPECT_EQ(root_again.st_mtim.tv_sec, root_first.st_mtim.tv_sec);
}

// An open fetches nothing: the daemon holds the version it opened, and its
// first read pulls through that hold whatever became of the name since,
// also once the handle lost the name here (its folder removed, a new file
// made under it). A hold the daemon no longer knows (restarted) falls back
// to the name, whose bytes are served only while they are the version
// opened.
TEST_F(MountFsTest, AReaderReadsItsVersionWhateverBecomesOfTheName) {
  struct Case {
    const char* what;
    std::function<void(const std::string& dir, const std::string& f)> change;
    bool hold_lost;
    int read;  // the first read's errno; 0: it reads the version opened
  };
  const auto removed = [this](const std::string&, const std::string& f) { api->request_delete_file(f); };
  const auto folder_removed_here = [this](const std::string& dir, const std::string& f) {
    api->request_delete_file(f);
    EXPECT_EQ(fs().rmdir(kRootInode, dir), 0);
  };
  const auto made_anew_here = [this](const std::string& dir, const std::string& f) {
    api->request_delete_file(f);
    EntryReply e;
    EXPECT_EQ(fs().mknod(lookup(dir), "f", S_IFREG | 0644, 0, 0, e), 0);
  };
  const Case cases[] = {
      {"removed", removed, false, 0},
      {"replaced", [this](auto&, auto& f) { api->put_file(f, text("the next one"), 1700000100); }, false, 0},
      {"renamed", [this](auto&, auto& f) { api->request_rename(f, f + "_moved"); }, false, 0},
      {"removed, then its folder here", folder_removed_here, false, 0},
      {"removed, then made anew here", made_anew_here, false, 0},
      {"unchanged, the hold lost", [](auto&, auto&) {}, true, 0},
      {"removed, the hold lost", removed, true, EIO},
      {"its folder removed here, the hold lost", folder_removed_here, true, EIO},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = "d" + std::to_string(n++), name = dir + "/f";
    api->put_dir(dir);
    api->put_file(name, text("the first"), 1700000000);
    const uint64_t ino = lookup("f", lookup(dir));
    const size_t pulls = api->calls_to("pull").size();
    const uint64_t fh = open(ino, O_RDONLY);
    EXPECT_EQ(api->calls_to("pull").size(), pulls) << "the open fetched the file";
    c.change(dir, name);
    if (c.hold_lost) api->forget_holds();
    core::Bytes out;
    EXPECT_EQ(fs().read(ino, fh, 0, 100, out), c.read);
    if (c.read == 0) {
      EXPECT_EQ(out, text("the first"));
    }
    fs().release(fh);
    EXPECT_EQ(api->holds(), 0u) << "a hold outlived its handle";
  }
  // A version still queued is not held: its bytes are taken at the open.
  api->put_queued("q", text("queued"), 1700000000);
  const uint64_t q = lookup("q");
  const uint64_t fh = open(q, O_RDONLY);
  ASSERT_FALSE(api->calls_to("pull").empty());
  EXPECT_EQ(api->calls_to("pull").back().path, "q");
  api->request_delete_file("q");
  EXPECT_EQ(read_all(q, fh), text("queued"));
  fs().release(fh);
}

size_t open_descriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

// What readers hold is bounded: readers of the same bytes share one copy
// (also of a file queued a moment ago, whose version has no name yet), the
// copies readers hold count against the cache's budget, and any number of
// readers of distinct versions holds a bounded number of descriptors.
TEST_F(MountFsTest, OpenReadersShareAndStayBounded) {
  const auto open_and_read = [&](uint64_t ino, const core::Bytes& want) {
    uint64_t fh = 0;
    EXPECT_EQ(fs().open(ino, O_RDONLY, fh), 0);
    EXPECT_EQ(read_all(ino, fh), want);
    return fh;
  };
  std::vector<uint64_t> handles;
  const size_t base = open_descriptors();
  const core::Bytes queued = pattern(100000, 1);
  api->put_queued("q", queued, static_cast<int64_t>(::time(nullptr)));
  const uint64_t q = lookup("q");
  for (int i = 0; i < 20; ++i) handles.push_back(open_and_read(q, queued));
  EXPECT_LE(open_descriptors(), base + 1);
  EXPECT_EQ(fs().cache_used(), queued.size());

  // Each reader opened on a version of its own, all held at once.
  std::vector<core::Bytes> versions;
  std::vector<uint64_t> inodes;
  uint64_t held = queued.size();
  for (int i = 0; i < 600; ++i) {
    versions.push_back(pattern(1000 + static_cast<size_t>(i), static_cast<uint8_t>(i)));
    api->put_file("m", versions.back(), 1700000000 + i);
    uint64_t ino = 0;
    handles.push_back(open_name("m", O_RDONLY, &ino));
    inodes.push_back(ino);
    EXPECT_EQ(read_all(ino, handles.back()), versions.back());
    held += versions.back().size();
  }
  EXPECT_LE(open_descriptors(), base + ReadCache::kMaxDescriptors + 2);
  EXPECT_EQ(fs().cache_used(), held);
  // Every reader still reads its own version, and its inode tells its size.
  for (size_t i = 0; i < versions.size(); ++i) {
    core::Bytes out;
    ASSERT_EQ(fs().read(inodes[i], handles[20 + i], 0, 1 << 20, out), 0);
    ASSERT_EQ(out, versions[i]) << "reader " << i;
    struct stat st {};
    ASSERT_EQ(fs().getattr(inodes[i], st), 0);
    ASSERT_EQ(static_cast<size_t>(st.st_size), versions[i].size()) << "reader " << i;
  }
  for (const uint64_t fh : handles) fs().release(fh);
  // Let go: what stays is the cache's own entries.
  EXPECT_EQ(fs().cache_used(), queued.size() + versions.back().size());
  EXPECT_LE(open_descriptors(), base + 3);
}

// ---- what the writers here and the sync pass change ----

// A time as seconds and nanoseconds, to compare.
using Time = std::pair<int64_t, int64_t>;
Time time_of(const timespec& t) { return {t.tv_sec, t.tv_nsec}; }

// Lines the filesystem logs while the object lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) { log(kTargetFs).sinks().push_back(sink_); }
  ~LogCapture() { log(kTargetFs).sinks().pop_back(); }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// The pass storing a file this mount queued gives it a new upload time and a
// hash, not new bytes: a reader opened before reads it, and its time stays.
TEST_F(MountFsTest, TheSyncPassIsNotANewVersion) {
  EntryReply e;
  uint64_t w = 0;
  ASSERT_EQ(fs().create(kRootInode, "f", e, w), 0);
  write(e.ino, w, 0, text("written here"));
  fs().release(w);
  ASSERT_TRUE(api->queued("f"));
  const uint64_t r = open(e.ino, O_RDONLY);
  struct stat before {}, after {};
  ASSERT_EQ(fs().getattr(e.ino, before), 0);
  api->settle("f");
  EXPECT_EQ(read_all(e.ino, r), text("written here"));
  fs().release(r);
  ASSERT_EQ(fs().getattr(e.ino, after), 0);
  EXPECT_EQ(time_of(after.st_mtim), time_of(before.st_mtim));
  EXPECT_EQ(after.st_size, before.st_size);

  // Replaced elsewhere by another queued file of the same size before the
  // pass: a reader of that one reads it, though its hash is not the one queued here.
  api->put_queued("f", text("from elsewhr"), static_cast<int64_t>(::time(nullptr)));
  uint64_t ino = 0;
  const uint64_t r2 = open_name("f", O_RDONLY, &ino);
  EXPECT_EQ(read_all(ino, r2), text("from elsewhr"));
  fs().release(r2);
}

// An editor's save, in the three ways editors save, then stat as a poller
// makes it: the kernel looks the name up, reads the attributes and forgets
// the entry once it times out. Across two sync passes the saved version
// keeps its inode and the time of its write, to the nanosecond; the second
// save shows a later time.
TEST_F(MountFsTest, ASavedVersionKeepsItsInodeAndTimeAcrossPasses) {
  const auto write_new = [&](const std::string& name, const std::string& content) {
    EntryReply e;
    uint64_t fh = 0;
    ASSERT_EQ(fs().create(kRootInode, name, e, fh), 0);
    write(e.ino, fh, 0, text(content));
    ASSERT_EQ(fs().flush(fh), 0);
    fs().release(fh);
    fs().forget(e.ino, 1);
  };
  struct Case {
    const char* how;
    std::function<void(const std::string&)> save;
  };
  const Case cases[] = {
      {"a new file renamed over", [&](const std::string& c) {
         write_new("f.swp", c);
         ASSERT_EQ(fs().rename(kRootInode, "f.swp", kRootInode, "f"), 0);
       }},
      {"the old one renamed to a backup, a new one written", [&](const std::string& c) {
         ASSERT_EQ(fs().rename(kRootInode, "f", kRootInode, "f~"), 0);
         write_new("f", c);
         ASSERT_EQ(fs().unlink(kRootInode, "f~"), 0);
       }},
      {"written in place", [&](const std::string& c) {
         const uint64_t ino = lookup("f");
         const uint64_t fh = open(ino, O_WRONLY);
         struct stat st {};
         ASSERT_EQ(fs().setattr(ino, fh, 0, st), 0);
         write(ino, fh, 0, text(c));
         ASSERT_EQ(fs().flush(fh), 0);
         fs().release(fh);
         fs().forget(ino, 1);
       }},
  };
  // (inode, time) as one stat of the name sees it.
  const auto seen = [&] {
    EntryReply e;
    EXPECT_EQ(fs().lookup(kRootInode, "f", e), 0);
    struct stat st {};
    EXPECT_EQ(fs().getattr(e.ino, st), 0);
    fs().forget(e.ino, 1);
    return std::make_pair(e.ino, time_of(st.st_mtim));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    api->put_file("f", text("as it was"), 1600000000);
    Time previous = seen().second;
    for (const char* content : {"first save", "second save, longer"}) {
      c.save(content);
      const auto saved = seen();
      EXPECT_GT(saved.second, previous);
      EXPECT_NE(saved.second.second, 0);  // the write's own time, not the record's whole second
      for (int pass = 0; pass < 2; ++pass) {
        api->settle_all();
        for (int look = 0; look < 3; ++look) EXPECT_EQ(seen(), saved) << "pass " << pass;
      }
      EXPECT_EQ(api->content("f"), text(content));
      previous = saved.second;
    }
  }
}

// A version queued elsewhere has no hash in its record. Once a reader here
// has its bytes, a version of the same size arriving with a hash of its own
// is a new inode, and a writer opening it never becomes what that reader
// reads; the pass storing the queued version is still the same inode.
TEST_F(MountFsTest, AReaderOfAQueuedVersionKeepsItAgainstOneOfTheSameSize) {
  struct Case {
    const char* what;
    bool replaced;  // by another version of the same size; else the pass stores it
  };
  for (const Case& c : {Case{"replaced elsewhere", true}, Case{"stored by the pass", false}}) {
    SCOPED_TRACE(c.what);
    const std::string name = c.replaced ? "replaced" : "passed";
    api->put_queued(name, text("queued elsewhere"), 1700000000);
    uint64_t ino = 0;
    const uint64_t r = open_name(name, O_RDONLY, &ino);
    // Still queued: the same upload, the same inode.
    uint64_t again = 0;
    ASSERT_EQ(fs().open(ino, O_RDONLY, again), 0);
    fs().release(again);
    if (c.replaced) api->put_file(name, text("the next version"), 1700000100);
    else api->settle(name);
    uint64_t wino = 0;
    const uint64_t w = open_name(name, O_RDWR, &wino);
    EXPECT_EQ(wino == ino, !c.replaced);
    write(wino, w, 0, text("WRITTEN"));
    const core::Bytes seen = c.replaced ? text("queued elsewhere") : text("WRITTENelsewhere");
    EXPECT_EQ(read_all(ino, r), seen);
    struct stat st {};
    ASSERT_EQ(fs().getattr(ino, st), 0);
    EXPECT_EQ(static_cast<size_t>(st.st_size), seen.size());
    fs().release(w);
    EXPECT_EQ(read_all(ino, r), c.replaced ? text("queued elsewhere") : text("WRITTENelsewhere"));
    fs().release(r);
  }
}

// A file's time as stat shows it: the time of the last change here while
// open and after its close, whatever the daemon stamps on what it stores;
// never earlier than a time shown before.
TEST_F(MountFsTest, FileTimesFollowChangesAndNeverGoBack) {
  // As stat of the name shows it, the kernel's look at the name included.
  const auto mtime = [&](uint64_t) { return time_of(stat_name("f").st_mtim); };
  api->put_file("f", text("stored long ago"), 1600000000);
  const uint64_t f = lookup("f");
  const Time stored = mtime(f);
  EXPECT_EQ(stored, Time(1600000000, 0));

  // Opened without a change: the stored time, while open and after.
  uint64_t fh = open(f);
  EXPECT_EQ(mtime(f), stored);
  fs().release(fh);
  EXPECT_EQ(mtime(f), stored);

  // Changed: patched in place (the daemon keeps its old upload time), then
  // rewritten whole (it stamps the queue's time, then the pass's).
  for (const bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "queued whole" : "patched");
    const Time shown = mtime(f);
    fh = open(f);
    struct stat st {};
    if (whole) {
      ASSERT_EQ(fs().setattr(f, fh, 0, st), 0);
    }
    write(f, fh, 0, text(whole ? "rewritten" : "patched!"));
    const Time changed = mtime(f);
    EXPECT_TRUE(shown < changed);
    EXPECT_EQ(mtime(f), changed);  // not "now" at every stat
    ASSERT_EQ(fs().flush(fh), 0);
    fs().release(fh);
    EXPECT_EQ(mtime(f), changed);
    api->settle("f");
    EXPECT_EQ(mtime(f), changed);
  }

  // A new version from elsewhere stamped before the last change here.
  const Time last = mtime(f);
  api->put_file("f", text("pushed elsewhere"), 1650000000);
  const Time pushed = mtime(f);
  EXPECT_TRUE(last < pushed);
  EXPECT_EQ(mtime(f), pushed);

  // Queued elsewhere, then stored by the pass: its queue time stays.
  api->put_queued("f", text("queued elsewhere"), 1900000000);
  const Time queued = mtime(f);
  EXPECT_EQ(queued, Time(1900000000, 0));
  api->settle("f");
  EXPECT_EQ(mtime(f), queued);
}

// A file created to append appends, whatever offset the kernel computed
// from the size of an inode another writer changed.
TEST_F(MountFsTest, ACreatedAppenderWritesAtTheEnd) {
  EntryReply e;
  uint64_t fh = 0;
  ASSERT_EQ(fs().create(kRootInode, "log", e, fh, O_WRONLY | O_APPEND), 0);
  write(e.ino, fh, 0, text("one\n"));
  const uint64_t other = open(e.ino, O_RDWR);
  struct stat st {};
  ASSERT_EQ(fs().setattr(e.ino, other, 2, st), 0);
  write(e.ino, fh, 4, text("two\n"));  // the kernel's offset from the size before
  write(e.ino, fh, 0, text("three\n"));
  EXPECT_EQ(read_all(e.ino, other), text("ontwo\nthree\n"));
  fs().release(other);
  fs().release(fh);
}

// A folder holding a file made here and not yet stored lists it and is not
// empty, as on a disk.
TEST_F(MountFsTest, FilesBeingWrittenBelongToTheirFolder) {
  EntryReply d, f, g;
  ASSERT_EQ(fs().mkdir(kRootInode, "d", d), 0);
  uint64_t wf = 0, wg = 0;
  ASSERT_EQ(fs().create(d.ino, "f", f, wf), 0);
  ASSERT_EQ(fs().create(kRootInode, "g", g, wg), 0);
  write(f.ino, wf, 0, text("new"));
  EXPECT_EQ(names(d.ino), (std::vector<std::string>{"./@1", "../@2", "f@3"}));
  EXPECT_EQ(names(kRootInode), (std::vector<std::string>{"./@1", "../@2", "d/@3", "g@4"}));
  EXPECT_EQ(fs().rmdir(kRootInode, "d"), ENOTEMPTY);
  for (const uint64_t fh : {wf, wg}) {
    ASSERT_EQ(fs().flush(fh), 0);
    fs().release(fh);
  }
  EXPECT_EQ(api->content("d/f"), text("new"));
  EXPECT_EQ(api->content("g"), text(""));
  EXPECT_EQ(names(d.ino), (std::vector<std::string>{"./@1", "../@2", "f@3"}));
}

// Readers see what the writers here have written, as on a disk: while they
// write and after their close; a reader opened meanwhile too.
TEST_F(MountFsTest, ReadersSeeTheWritersOfThisMount) {
  api->put_file("log", text("one\n"));
  const uint64_t f = lookup("log");
  const uint64_t early = open(f, O_RDONLY);
  EXPECT_EQ(read_all(f, early), text("one\n"));
  const uint64_t w = open(f, O_WRONLY | O_APPEND);
  write(f, w, 0, text("two\n"));
  struct stat st {};
  ASSERT_EQ(fs().getattr(f, st), 0);
  EXPECT_EQ(st.st_size, 8);
  EXPECT_EQ(read_all(f, early), text("one\ntwo\n"));
  const uint64_t late = open(f, O_RDONLY);
  write(f, w, 0, text("three\n"));
  EXPECT_EQ(read_all(f, late), text("one\ntwo\nthree\n"));
  ASSERT_EQ(fs().flush(w), 0);
  fs().release(w);
  for (const uint64_t r : {early, late}) EXPECT_EQ(read_all(f, r), text("one\ntwo\nthree\n"));

  // A file made here and written whole: a reader reads it across the queue
  // and the pass.
  EntryReply n;
  uint64_t wn = 0;
  ASSERT_EQ(fs().create(kRootInode, "new", n, wn), 0);
  const uint64_t rn = open(n.ino, O_RDONLY);
  write(n.ino, wn, 0, text("fresh"));
  EXPECT_EQ(read_all(n.ino, rn), text("fresh"));
  fs().release(wn);
  api->settle("new");
  EXPECT_EQ(read_all(n.ino, rn), text("fresh"));
  // Replaced elsewhere since: the handle does not pass the new bytes off as its version.
  api->put_file("new", text("other"), 1800000000);
  uint64_t other = 0;
  const uint64_t rn2 = open_name("new", O_RDONLY, &other);
  EXPECT_NE(other, n.ino);
  fs().release(rn);
  EXPECT_EQ(read_all(other, rn2), text("other"));
  fs().release(rn2);
  for (const uint64_t r : {early, late}) fs().release(r);
}

// A file moved or removed elsewhere while open here is not stored again
// under its old name: the write-back fails and says why, and so does every
// later one.
TEST_F(MountFsTest, AFileMovedElsewhereWhileOpenIsNotStoredUnderItsOldName) {
  struct Case {
    const char* name;
    bool queued;  // the file was still queued when opened
    bool removed;  // removed rather than moved
  };
  for (const Case c : {Case{"moved", false, false}, Case{"moved while queued", true, false},
                       Case{"removed", false, true}}) {
    SCOPED_TRACE(c.name);
    api = std::make_shared<FakeApi>();
    fs_.reset();
    if (c.queued) api->put_queued("a", text("stored"), 1700000000);
    else api->put_file("a", text("stored"));
    const uint64_t f = lookup("a");
    const uint64_t fh = open(f);
    write(f, fh, 0, text("STORED"));
    if (c.removed) api->request_delete_file("a");
    else api->request_rename("a", "b");
    LogCapture logged;
    EXPECT_EQ(fs().flush(fh), EIO);
    EXPECT_EQ(fs().fsync(fh), EIO);
    fs().release(fh);
    EXPECT_EQ(api->content("a"), std::nullopt);
    if (!c.removed) {
      EXPECT_EQ(api->content("b"), text("stored"));
    }
    EXPECT_TRUE(api->calls_to("queue").empty());
    EXPECT_NE(logged.text().find("'a' was moved or removed elsewhere while open here"), std::string::npos)
        << logged.text();
    // One close, one true line: nothing claims the file was stored.
    EXPECT_EQ(logged.text().find("is stored"), std::string::npos) << logged.text();
    EXPECT_EQ(lookup_rc("a"), ENOENT);
  }
}

// A patch refused because the file was replaced elsewhere sends the whole
// file, and the log says so once, after it was stored.
TEST_F(MountFsTest, AReplacedFileIsStoredWholeAndLoggedOnce) {
  api->put_file("a", text("stored"));
  const uint64_t f = lookup("a");
  const uint64_t fh = open(f);
  write(f, fh, 0, text("STORED"));
  api->put_file("a", text("pushed"), 1800000000);
  LogCapture logged;
  ASSERT_EQ(fs().flush(fh), 0);
  fs().release(fh);
  EXPECT_EQ(api->content("a"), text("STORED"));
  const std::string line = "'a' was replaced since it was opened; the whole file as written here is stored";
  const std::string all = logged.text();
  ASSERT_NE(all.find(line), std::string::npos) << all;
  EXPECT_EQ(all.find(line, all.find(line) + 1), std::string::npos) << all;
  EXPECT_EQ(all.find("not stored"), std::string::npos) << all;
}

// A rename of a file not yet stored is routine: it moves here and nothing
// is logged; a rename the daemon fails is logged.
TEST_F(MountFsTest, RenamesLogOnlyWhatFailed) {
  EntryReply e;
  uint64_t fh = 0;
  ASSERT_EQ(fs().create(kRootInode, "tmp", e, fh), 0);
  write(e.ino, fh, 0, text("x"));
  {
    LogCapture logged;
    EXPECT_EQ(fs().rename(kRootInode, "tmp", kRootInode, "final"), 0);
    EXPECT_EQ(logged.text(), "");
  }
  fs().release(fh);
  EXPECT_EQ(api->content("final"), text("x"));
  api->fail("rename", 500);
  LogCapture logged;
  EXPECT_EQ(fs().rename(kRootInode, "final", kRootInode, "other"), EIO);
  EXPECT_NE(logged.text().find("rename: daemon persist failed"), std::string::npos) << logged.text();
}

// A request that gets no answer at all (no descriptor left for a socket,
// the daemon gone) is an I/O error the log explains.
TEST_F(MountFsTest, ARequestWithNoAnswerIsLogged) {
  api->fail("attr", 0);
  LogCapture logged;
  EXPECT_EQ(lookup_rc("f"), EIO);
  EXPECT_NE(logged.text().find("asking the daemon about 'f' failed"), std::string::npos) << logged.text();
}

TEST(ReadCache, EvictsInInsertionOrderWithinTheBudget) {
  const uint64_t mb = 1024;  // the rule scaled down: "MiB" of 1 KiB
  auto now = std::chrono::steady_clock::time_point{};
  ReadCache cache(256 * mb, [&] { return now; });
  cache.insert("a", held(100 * mb));
  cache.insert("b", held(100 * mb));
  cache.insert("c", held(50 * mb));
  ASSERT_NE(cache.get("a"), nullptr);  // a hit does not move it
  cache.insert("d", held(20 * mb));
  EXPECT_EQ(cache.get("a"), nullptr);
  EXPECT_NE(cache.get("b"), nullptr);
  EXPECT_EQ(cache.used(), 170 * mb);

  // Larger than the budget: cached alone, and first out at the next insert.
  cache.insert("big", held(300 * mb));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.used(), 300 * mb);
  cache.insert("e", held(1));
  EXPECT_EQ(cache.get("big"), nullptr);
  EXPECT_EQ(cache.used(), 1u);

  // An expired entry keeps its memory until the next insert sweeps it.
  now += std::chrono::seconds(301);
  EXPECT_EQ(cache.get("e"), nullptr);
  EXPECT_EQ(cache.used(), 1u);
  cache.insert("f", held(2));
  EXPECT_EQ(cache.used(), 2u);
  EXPECT_EQ(cache.size(), 1u);

  // Each entry holds a descriptor: the count is bounded too.
  ReadCache few(256 * mb, [&] { return now; }, 2);
  for (const char* p : {"x", "y", "z"}) few.insert(p, held(1));
  EXPECT_EQ(few.size(), 2u);
  EXPECT_EQ(few.get("x"), nullptr);
  EXPECT_NE(few.get("z"), nullptr);

  // Copies readers keep count until let go; past the descriptor bound they
  // are packed into one file and still read back whole.
  const size_t before = HeldFile::open_descriptors();
  ReadCache packing(256 * mb, [&] { return now; }, ReadCache::kMaxFiles, before + 1);
  std::vector<std::shared_ptr<const HeldFile>> kept;
  for (uint8_t i = 0; i < 5; ++i) {
    HeldFile f;
    f.write(0, pattern(5000 + i, i));
    kept.push_back(packing.insert("p", std::move(f)));
  }
  EXPECT_LE(HeldFile::open_descriptors(), before + 1);
  for (uint8_t i = 0; i < 5; ++i) EXPECT_EQ(kept[i]->read_all(), pattern(5000 + i, i));
  EXPECT_EQ(packing.used(), 5000u * 5 + 10);
  kept.clear();
  EXPECT_EQ(packing.used(), 5004u);  // the entry alone
}

TEST(Helpers, ConnectionAndMountOptions) {
  // The kernel must send truncation as a size change, and keep no
  // write-back cache of its own; reads are spliced only where libfuse can.
  for (const unsigned capable : {0u, unsigned{FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE}}) {
    fuse_conn_info conn{};
    conn.capable = capable | FUSE_CAP_ATOMIC_O_TRUNC | FUSE_CAP_WRITEBACK_CACHE | FUSE_CAP_ASYNC_READ;
    conn.want = FUSE_CAP_ATOMIC_O_TRUNC | FUSE_CAP_WRITEBACK_CACHE | FUSE_CAP_ASYNC_READ;
    configure_connection(conn);
    EXPECT_EQ(conn.want, FUSE_CAP_ASYNC_READ | (capable & FUSE_CAP_SPLICE_WRITE)) << capable;
  }
  EXPECT_EQ(mount_options(false), "fsname=morvane,default_permissions");
  EXPECT_EQ(mount_options(true), "fsname=morvane,default_permissions,allow_other");
}

TEST(Helpers, PathsAndHashes) {
  EXPECT_EQ(join_virtual_path("/", "a"), "a");
  EXPECT_EQ(join_virtual_path("", "a"), "a");
  EXPECT_EQ(join_virtual_path("d//", "a"), "d/a");
  const std::string t = temp_path("write", 7);
  EXPECT_TRUE(t.starts_with("/tmp/morvane_write_7_"));
  EXPECT_EQ(t.size(), std::string("/tmp/morvane_write_7_").size() + 16);
  HeldFile file;
  EXPECT_TRUE(chunk_hashes(file).empty());
  file.resize(kSliceBytes + 1);
  EXPECT_EQ(chunk_hashes(file).size(), 2u);
}

}  // namespace
}  // namespace morvane::mount
