// The built mount program mounted for real against an in-memory daemon:
// shell-level file work through the kernel. Skipped where FUSE is missing.
#include <fcntl.h>
#include <signal.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/api/json_record.h"
#include "core/env/child.h"
#include "core/api/query.h"
#include "core/api/records.h"
#include "mount/memory_daemon_test_util.h"
#include "mount/test_support.h"
#include "testing/fake_daemon.h"
#include "testing/fuse_checks.h"
#include "testing/temp_root.h"

extern char** environ;

namespace morvane::mount {
namespace {

namespace fs = std::filesystem;
using morvane::mount::testing::MemoryDaemon;
using morvane::testing::fuse_usable;
using morvane::testing::mounted_at;
using morvane::testing::spawn_mount_program;
using morvane::testing::unmount_and_reap;
using morvane::testing::wait_mounted;
using morvane::testing::read_text;
using morvane::testing::write_text;

class FuseMountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fuse_usable()) GTEST_SKIP() << "FUSE is not usable here (/dev/fuse or fusermount3)";
    mnt_ = root_.dir() / "mnt";
    fs::create_directories(mnt_);
  }
  void TearDown() override {
    if (pid_ > 0) unmount();
    // A dead mount left by a failed test.
    if (mounted_at(mnt_)) std::system(("fusermount3 -u -z '" + mnt_.string() + "'").c_str());
  }

  void mount() {
    pid_ = spawn_mount_program(MORVANE_MOUNT_BINARY, mnt_, daemon_.url(), root_.dir());
    ASSERT_GT(pid_, 0) << "the mount program did not start";
    ASSERT_TRUE(wait_mounted(mnt_, std::chrono::seconds(60))) << "the mount did not appear";
  }
  // Unmounts as `morvane umount` does and waits for the program to end.
  int unmount() {
    const int status = unmount_and_reap(mnt_, pid_, std::chrono::seconds(30));
    pid_ = -1;
    return status;
  }
  int sh(const std::string& cmd) { return std::system(("cd '" + mnt_.string() + "' && " + cmd).c_str()); }

  MemoryDaemon daemon_;
  morvane::testing::TempRoot root_;
  fs::path mnt_;
  pid_t pid_ = -1;
};

TEST_F(FuseMountTest, ShellWorkSurvivesARemount) {
  mount();
  // >, >> and cat
  ASSERT_EQ(sh("echo hello > a.txt"), 0);
  ASSERT_EQ(sh("echo world >> a.txt"), 0);
  EXPECT_EQ(read_text(mnt_ / "a.txt"), "hello\nworld\n");
  // Overwriting a longer file keeps no old tail.
  ASSERT_EQ(sh("echo x > a.txt"), 0);
  EXPECT_EQ(read_text(mnt_ / "a.txt"), "x\n");
  // cp in and out, a file of several slices
  const auto big = testing::pattern(9 << 20, 3);
  write_text(root_.dir() / "big.in", std::string(big.begin(), big.end()));
  ASSERT_EQ(sh("cp '" + (root_.dir() / "big.in").string() + "' big.bin"), 0);
  ASSERT_EQ(sh("cp big.bin '" + (root_.dir() / "big.out").string() + "'"), 0);
  EXPECT_EQ(read_text(root_.dir() / "big.out"), read_text(root_.dir() / "big.in"));
  // mkdir, mv into it, ls, stat, rm, rmdir
  ASSERT_EQ(sh("mkdir d && mv a.txt d/b.txt"), 0);
  EXPECT_FALSE(fs::exists(mnt_ / "a.txt"));
  EXPECT_EQ(read_text(mnt_ / "d" / "b.txt"), "x\n");
  EXPECT_EQ(fs::file_size(mnt_ / "big.bin"), big.size());
  EXPECT_NE(sh("rmdir d 2>/dev/null"), 0);  // not empty
  ASSERT_EQ(sh("rm d/b.txt && rmdir d"), 0);
  EXPECT_FALSE(fs::exists(mnt_ / "d"));
  // An editor's save: write a temporary file, rename it over the original.
  ASSERT_EQ(sh("echo draft1 > notes && echo draft2 > .notes.swp && mv .notes.swp notes"), 0);
  EXPECT_EQ(read_text(mnt_ / "notes"), "draft2\n");
  // df
  struct statvfs st {};
  ASSERT_EQ(statvfs(mnt_.c_str(), &st), 0);
  EXPECT_EQ(st.f_blocks, 256u);
  EXPECT_EQ(st.f_bfree, 255u);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(mnt_)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"big.bin", "notes"}));

  EXPECT_EQ(unmount(), 0);
  EXPECT_EQ(daemon_.d.requests_to("DELETE", "/session/key").size(), 1u);

  mount();
  EXPECT_EQ(read_text(mnt_ / "big.bin"), read_text(root_.dir() / "big.in"));
  EXPECT_EQ(read_text(mnt_ / "notes"), "draft2\n");
}

// Reads are answered straight from the held files. O_DIRECT makes every
// read reach the mount program rather than the kernel's page cache.
TEST_F(FuseMountTest, ReadsFromHeldFilesThroughTheKernel) {
  mount();
  const size_t size = (3 << 20) + 1234;  // many requests, and a part page at the end
  const auto data = testing::pattern(size, 5);
  write_text(root_.dir() / "in", std::string(data.begin(), data.end()));
  ASSERT_EQ(sh("cp '" + (root_.dir() / "in").string() + "' f"), 0);

  const auto pread_at = [](int fd, size_t length, off_t off) {
    std::string out(length, '\0');
    const ssize_t n = ::pread(fd, out.data(), length, off);
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
  };
  // Where two byte strings part, so that a failure prints a line, not megabytes.
  const auto diff = [](const std::string& got, const std::string& want) -> std::string {
    const auto m = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    if (m.first == got.end() && m.second == want.end()) return "same";
    return "differ at " + std::to_string(m.first - got.begin()) + " (sizes " + std::to_string(got.size()) + ", " +
           std::to_string(want.size()) + ")";
  };
  const std::string whole(data.begin(), data.end());
  int fd = ::open((mnt_ / "f").c_str(), O_RDONLY | O_DIRECT);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(diff(pread_at(fd, size, 0), whole), "same");  // from the read cache
  EXPECT_EQ(diff(pread_at(fd, 1 << 20, static_cast<off_t>(size - 100)), whole.substr(size - 100)), "same");
  EXPECT_EQ(pread_at(fd, 4096, static_cast<off_t>(size + 5)), "");
  ::close(fd);

  // A handle that writes reads its own unsent bytes, and a new empty file
  // reads as empty.
  fd = ::open((mnt_ / "f").c_str(), O_RDWR | O_DIRECT);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::pwrite(fd, "XYZ", 3, 1 << 20), 3);
  std::string expect = whole;
  expect.replace(1 << 20, 3, "XYZ");
  EXPECT_EQ(diff(pread_at(fd, size + 10, 0), expect), "same");
  ::close(fd);
  EXPECT_EQ(diff(read_text(mnt_ / "f"), expect), "same");
  fd = ::open((mnt_ / "empty").c_str(), O_RDWR | O_CREAT | O_DIRECT, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(pread_at(fd, 4096, 0), "");
  ::close(fd);
}

// The output of a shell command run in the mount, and its exit status.
std::pair<std::string, int> run_capture(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {out, -1};
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  return {out, ::pclose(p)};
}

// Files in the mount map shared: read-only maps see the file's bytes, a
// writable map's bytes are stored at close, and SQLite's WAL mode (which
// maps its -shm file shared and writable) leaves a database that opens and
// reads again.
TEST_F(FuseMountTest, SharedMapsWork) {
  mount();
  const std::string text = "bytes read through a shared map";
  write_text(mnt_ / "m.txt", text);
  int fd = ::open((mnt_ / "m.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  void* map = ::mmap(nullptr, text.size(), PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(map, MAP_FAILED) << std::strerror(errno);
  EXPECT_EQ(std::string(static_cast<const char*>(map), text.size()), text);
  ::munmap(map, text.size());
  ::close(fd);

  fd = ::open((mnt_ / "w.bin").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::ftruncate(fd, 8192), 0);
  map = ::mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(map, MAP_FAILED) << std::strerror(errno);
  std::memcpy(static_cast<char*>(map) + 4096, "through the map", 15);
  // A direct read of the same file sees what the map holds.
  char back[15];
  ASSERT_EQ(::pread(fd, back, sizeof back, 4096), 15);
  EXPECT_EQ(std::string(back, 15), "through the map");
  ::munmap(map, 8192);
  ::close(fd);
  std::string want(8192, '\0');
  want.replace(4096, 15, "through the map");
  const auto stored = daemon_.with_store([](testing::FakeApi& api) { return api.content("w.bin"); });
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(std::string(stored->begin(), stored->end()), want);

  // SQLite through its shell, or through Python's module where the shell
  // is missing: each statement's rows printed as the shell prints them.
  const std::string db = "'" + (mnt_ / "t.db").string() + "'";
  std::string run;
  if (run_capture("command -v sqlite3 >/dev/null").second == 0) {
    run = "sqlite3 " + db;
  } else if (run_capture("python3 -c 'import sqlite3' 2>/dev/null").second == 0) {
    run = "python3 -c 'import sqlite3, sys\nc = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
          "for s in sys.argv[2].split(\";\"):\n  for r in c.execute(s): print(\"|\".join(map(str, r)))' " +
          db;
  } else {
    GTEST_SKIP() << "neither sqlite3 nor Python's sqlite3 module here";
  }
  const auto wal = run_capture(run + " 'PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1), (2)' 2>&1");
  EXPECT_EQ(wal.first, "wal\n");
  const auto count = run_capture(run + " 'SELECT count(*) FROM t' 2>&1");
  EXPECT_EQ(count, (std::pair<std::string, int>{"2\n", 0}));
}

TEST_F(FuseMountTest, LocalAnswers) {
  mount();
  ASSERT_EQ(sh("echo x > f"), 0);
  std::error_code ec;
  fs::create_symlink("f", mnt_ / "link", ec);
  EXPECT_EQ(ec, std::errc::operation_not_permitted);
  fs::create_hard_link(mnt_ / "f", mnt_ / "hard", ec);
  EXPECT_EQ(ec, std::errc::operation_not_permitted);
  EXPECT_NE(::mkfifo((mnt_ / "fifo").c_str(), 0644), 0);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_LT(::getxattr((mnt_ / "f").c_str(), "user.x", nullptr, 0), 0);
  EXPECT_EQ(errno, ENODATA);
  EXPECT_EQ(::listxattr((mnt_ / "f").c_str(), nullptr, 0), 0);
  EXPECT_NE(::setxattr((mnt_ / "f").c_str(), "user.x", "1", 1, 0), 0);
  EXPECT_EQ(errno, EOPNOTSUPP);
  // No file is executable: chmod succeeds and changes nothing, and a
  // program in the mount cannot be run.
  EXPECT_EQ(::chmod((mnt_ / "f").c_str(), 0755), 0);
  struct stat st {};
  ASSERT_EQ(::stat((mnt_ / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_NE(::access((mnt_ / "f").c_str(), X_OK), 0);
  EXPECT_EQ(errno, EACCES);
  {
    const int fd = ::open((mnt_ / "f").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_NE(::fallocate(fd, 0, 0, 4096), 0);
    EXPECT_EQ(errno, EOPNOTSUPP);
    ::close(fd);
  }
  // Renames with flags: the daemon's rename can keep neither.
  ASSERT_EQ(sh("echo y > g"), 0);
  const std::pair<unsigned, const char*> flagged[] = {{RENAME_NOREPLACE, "h"}, {RENAME_EXCHANGE, "g"}};
  for (const auto& [flags, to] : flagged) {
    EXPECT_NE(::renameat2(AT_FDCWD, (mnt_ / "f").c_str(), AT_FDCWD, (mnt_ / to).c_str(), flags), 0) << flags;
    EXPECT_EQ(errno, EINVAL) << flags;
  }

}

// A process whose working folder is `dir`, until it is killed.
pid_t hold_folder(const fs::path& dir) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(1);
    for (;;) ::pause();
  }
  return pid;
}

void end_holder(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// A daemon whose disk is full refuses the file (507): the writer's close
// says "No space left on device", and the same file is stored once space
// is back.
TEST_F(FuseMountTest, AFullDiskIsToldAtClose) {
  mount();
  const auto write_file = [&](const char* text) {
    const int fd = ::open((mnt_ / "big.bin").c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    const bool wrote = ::write(fd, text, std::strlen(text)) == static_cast<ssize_t>(std::strlen(text));
    const int closed = ::close(fd) == 0 ? 0 : errno;
    return wrote ? closed : EIO;
  };
  daemon_.with_store([](testing::FakeApi& api) { api.fail("queue", 507); });
  EXPECT_EQ(write_file("refused"), ENOSPC);
  daemon_.with_store([](testing::FakeApi& api) { api.clear_failure("queue"); });
  EXPECT_EQ(write_file("stored"), 0);
  EXPECT_EQ(read_text(mnt_ / "big.bin"), "stored");
}

// Ctrl+C or a terminate signal unmounts, as the program's first line says,
// also while a shell sits inside the mount: the program ends normally, the
// folder shows again, and the session key stays with the daemon.
TEST_F(FuseMountTest, AStopSignalUnmounts) {
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    mount();
    ASSERT_EQ(sh("echo x > f"), 0);
    const pid_t holder = hold_folder(mnt_);
    ASSERT_GT(holder, 0);
    struct stat st {};
    for (int i = 0; i < 500 && ::stat(("/proc/" + std::to_string(holder) + "/cwd/f").c_str(), &st) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(::kill(pid_, sig), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(mounted_at(mnt_));
    EXPECT_EQ(::stat(mnt_.c_str(), &st), 0);
    EXPECT_TRUE(fs::is_empty(mnt_));
    EXPECT_TRUE(daemon_.d.requests_to("DELETE", "/session/key").empty());
    end_holder(holder);
  }
}

// Killed, the program leaves its mount behind, dead: every access fails
// with ENOTCONN and nothing written by path lands in the folder under it.
// The next mount program mounts in its place, also while a shell still sits
// in the dead mount: beneath it, with no moment between in which the folder
// shows, or, where it may not mount beneath (unprivileged, or a kernel
// before 6.5), by detaching the dead mount first. An unmount then leaves
// nothing behind.
TEST_F(FuseMountTest, AKilledMountStaysDeadUntilTheNextMountReplacesIt) {
  const auto wait_gone = [this] {
    for (int i = 0; i < 500 && mounted_at(mnt_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return !mounted_at(mnt_);
  };
  for (const bool beneath : {true, false}) {
    SCOPED_TRACE(beneath ? "beneath" : "detaching first");
    mount();
    ASSERT_EQ(sh("echo kept > f"), 0);
    const pid_t holder = hold_folder(mnt_);
    ASSERT_GT(holder, 0);
    const std::string held = "/proc/" + std::to_string(holder) + "/cwd";
    struct stat st {};
    for (int i = 0; i < 500 && ::stat((held + "/f").c_str(), &st) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(kill(pid_, SIGKILL), 0);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    ASSERT_TRUE(mounted_at(mnt_));
    // The kernel answers from attributes it holds for up to a second.
    for (int i = 0; i < 300 && ::stat(mnt_.c_str(), &st) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(::stat(mnt_.c_str(), &st), 0);
    EXPECT_EQ(errno, ENOTCONN);
    errno = 0;
    const int fd = ::open((mnt_ / "during").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    EXPECT_LT(fd, 0);
    EXPECT_EQ(errno, ENOTCONN);
    if (fd >= 0) ::close(fd);

    const auto started = std::chrono::steady_clock::now();
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_ = spawn_mount_program(MORVANE_MOUNT_BINARY, mnt_, daemon_.url(), root_.dir(), out[1],
                               beneath ? std::vector<std::string>{} : std::vector<std::string>{"MORVANE_NO_MOUNT_BENEATH=1"});
    ::close(out[1]);
    ASSERT_GT(pid_, 0);
    const auto live = [&] { return ::stat(mnt_.c_str(), &st) == 0 && mounted_at(mnt_); };
    for (int i = 0; i < 3000 && !live(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(live()) << "the dead mount was not replaced";
    std::printf("[ remount ] %s: live %.0f ms after the start\n", beneath ? "beneath" : "detaching first",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    EXPECT_EQ(read_text(mnt_ / "f"), "kept\n");
    // The shell still holds the dead mount, and is told so.
    EXPECT_NE(::stat(held.c_str(), &st), 0);
    EXPECT_EQ(errno, ENOTCONN);
    end_holder(holder);
    if (beneath) {
      // A connection mounted beneath is not the session layer's to unmount:
      // Ctrl+C still leaves nothing behind.
      ASSERT_EQ(::kill(pid_, SIGINT), 0);
      EXPECT_EQ(morvane::core::env::wait_child_within(pid_, std::chrono::seconds(30)), 0);
      pid_ = -1;
    } else {
      EXPECT_EQ(unmount(), 0);
    }
    std::string said;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    EXPECT_NE(said.find(beneath ? "Mounted in place of a dead mount" : "Detached a dead mount"), std::string::npos)
        << said;
    EXPECT_TRUE(wait_gone()) << "a mount was left under the new one";
    EXPECT_TRUE(fs::is_empty(mnt_)) << "something landed in the folder under the mount";
  }
}

// A folder closed to writers by a mount program killed before its mount
// covered it (marked so) is opened again by the next mount; an immutable
// folder of the owner's own (no mark) is left as it is.
TEST_F(FuseMountTest, AFolderLeftClosedByAKilledMountProgramIsOpenedByTheNextMount) {
  for (const bool marked : {true, false}) {
    SCOPED_TRACE(marked ? "marked" : "the owner's own");
    const int fd = ::open(mnt_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (marked) {
      ASSERT_EQ(::fsetxattr(fd, "user.morvane.closed", "1", 1, 0), 0) << std::strerror(errno);
    }
    int flags = 0;
    ASSERT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
    flags |= FS_IMMUTABLE_FL;
    if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) {
      ::close(fd);
      GTEST_SKIP() << "no immutable flag here";
    }
    mount();
    EXPECT_EQ(sh("echo x > f && cat f > /dev/null"), 0);
    EXPECT_EQ(unmount(), 0);
    ASSERT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
    EXPECT_EQ((flags & FS_IMMUTABLE_FL) != 0, !marked);
    char mark = 0;
    EXPECT_EQ(::fgetxattr(fd, "user.morvane.closed", &mark, 1), -1);
    flags &= ~FS_IMMUTABLE_FL;
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    ::close(fd);
    EXPECT_TRUE(fs::is_empty(mnt_));
  }
}

// What open handles see while the file changes under them: appends from
// several writers and a reader re-opening beside them all land; a writer's
// close over a version pushed meanwhile stores its whole view; a reader
// reads the version it opened to the end.
class FuseHandlesTest : public FuseMountTest {
 protected:
  void store(const std::string& path, const std::string& bytes) {
    daemon_.with_store([&](testing::FakeApi& api) { api.put_file(path, core::Bytes(bytes.begin(), bytes.end()), ++date_); });
  }
  std::string stored(const std::string& path) {
    return daemon_.with_store([&](testing::FakeApi& api) {
      const auto c = api.content(path);
      return c ? std::string(c->begin(), c->end()) : std::string("<none>");
    });
  }
  int open_at(const std::string& name, int flags) { return ::open((mnt_ / name).c_str(), flags | O_CLOEXEC, 0644); }
  static std::string pread_all(int fd, size_t from = 0) {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(from + out.size()))) > 0)
      out.append(buf, static_cast<size_t>(n));
    return out;
  }
  int64_t date_ = 1700000000;
};

TEST_F(FuseHandlesTest, AppendsBesideAReaderAndOtherAppendersAllLand) {
  mount();
  store("log", "start\n");
  std::vector<int> writers;
  for (int i = 0; i < 4; ++i) writers.push_back(open_at("log", O_WRONLY | O_APPEND));
  for (const int fd : writers) ASSERT_GE(fd, 0) << std::strerror(errno);
  std::string expected = "start\n";
  for (int line = 0; line < 40; ++line) {
    const std::string text = "line " + std::to_string(line) + "\n";
    const int fd = writers[static_cast<size_t>(line) % writers.size()];
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    expected += text;
    // Another program opens and reads the file between the appends.
    const int reader = open_at("log", O_RDONLY);
    ASSERT_GE(reader, 0);
    pread_all(reader);
    ::close(reader);
    if (line % 10 == 9) {
      ASSERT_EQ(::fsync(fd), 0);
    }
  }
  for (const int fd : writers) EXPECT_EQ(::close(fd), 0);
  EXPECT_EQ(stored("log"), expected);
  EXPECT_EQ(read_text(mnt_ / "log"), expected);
}

TEST_F(FuseHandlesTest, AWriterOverAPushedVersionStoresItsWholeView) {
  mount();
  const auto v1 = testing::pattern(9 << 20, 1), v2 = testing::pattern(9 << 20, 2);
  store("big", std::string(v1.begin(), v1.end()));
  const int fd = open_at("big", O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "CHANGED", 7, 5 << 20), 7);  // the second slice only
  store("big", std::string(v2.begin(), v2.end()));    // pushed meanwhile
  ASSERT_EQ(::close(fd), 0);
  std::string view(v1.begin(), v1.end());
  view.replace(5 << 20, 7, "CHANGED");
  const std::string got = stored("big");
  EXPECT_TRUE(got == view) << "the stored file is neither version whole";
}

TEST_F(FuseHandlesTest, AReaderReadsTheVersionItOpenedToTheEnd) {
  mount();
  const auto v1 = testing::pattern(3 << 20, 3);
  const std::string old(v1.begin(), v1.end());
  store("f", old);
  // Replaced by a shorter push after the reader began.
  int fd = open_at("f", O_RDONLY);
  ASSERT_GE(fd, 0);
  char head[4096];
  ASSERT_EQ(::pread(fd, head, sizeof head, 0), static_cast<ssize_t>(sizeof head));
  store("f", "short new version\n");
  EXPECT_EQ(read_text(mnt_ / "f"), "short new version\n");  // a new open sees it...
  EXPECT_TRUE(pread_all(fd) == old) << "the first reader lost its version";  // ...the first keeps its own
  ::close(fd);

  // Replaced through the mount by an editor's rename, before the first read.
  fd = open_at("f", O_RDONLY);
  ASSERT_GE(fd, 0);
  write_text(mnt_ / ".f.swp", "saved by the editor\n");
  ASSERT_EQ(::rename((mnt_ / ".f.swp").c_str(), (mnt_ / "f").c_str()), 0);
  EXPECT_EQ(pread_all(fd), "short new version\n");
  ::close(fd);

  // Replaced from elsewhere before the first read: it reads the version it
  // opened all the same.
  fd = open_at("f", O_RDONLY);
  ASSERT_GE(fd, 0);
  store("f", "pushed again\n");
  EXPECT_EQ(pread_all(fd), "saved by the editor\n");
  ::close(fd);
}

// An open file is one version however it is looked at: fstat, reads to the
// end and shared maps of a handle show the version it opened while the
// name shows the new one, and a removal or rename elsewhere takes nothing
// away from a descriptor.
TEST_F(FuseHandlesTest, AHandleShowsItsVersionHoweverItIsLookedAt) {
  mount();
  const auto size_of = [](int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<long>(st.st_size) : -errno;
  };
  // What a shared map of the descriptor shows; empty where the kernel
  // cannot map direct-I/O files shared.
  const auto mapped = [](int fd, size_t size) {
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return std::string();
    std::string out(static_cast<const char*>(p), size);
    ::munmap(p, size);
    return out;
  };
  // A longer version replaced by a shorter one, and the other way round.
  const std::string longer = "the first version, the longer one\n", shorter = "second\n";
  int a = -1, b = -1;
  std::string first, second;
  for (const bool shrinks : {false, true}) {
    SCOPED_TRACE(shrinks ? "replaced by a shorter version" : "replaced by a longer version");
    first = shrinks ? longer : shorter;
    second = shrinks ? shorter : longer;
    store("f", first);
    a = open_at("f", O_RDONLY);
    ASSERT_GE(a, 0);
    // A map made and read before the new version arrives.
    void* held = ::mmap(nullptr, first.size(), PROT_READ, MAP_SHARED, a, 0);
    const bool maps = held != MAP_FAILED;
    if (maps) {
      EXPECT_EQ(std::string(static_cast<const char*>(held), first.size()), first);
    }
    store("f", second);
    b = open_at("f", O_RDONLY);  // a new open finds the new version
    ASSERT_GE(b, 0);
    if (maps) {
      EXPECT_EQ(mapped(b, second.size()), second);
    }
    struct stat name {};
    ASSERT_EQ(::stat((mnt_ / "f").c_str(), &name), 0);
    EXPECT_EQ(name.st_size, static_cast<off_t>(second.size()));
    EXPECT_EQ(pread_all(a), first);
    EXPECT_EQ(size_of(a), static_cast<long>(first.size()));
    EXPECT_EQ(pread_all(b), second);
    EXPECT_EQ(size_of(b), static_cast<long>(second.size()));
    if (maps) {
      EXPECT_EQ(std::string(static_cast<const char*>(held), first.size()), first);
      EXPECT_EQ(mapped(a, first.size()), first);  // a map made after the new version arrived
      EXPECT_EQ(mapped(b, second.size()), second);
      ::munmap(held, first.size());
    }
    if (!shrinks) {
      ::close(a);
      ::close(b);
    }
  }

  // Removed elsewhere: the descriptors still tell and read their versions.
  daemon_.with_store([](testing::FakeApi& api) { api.request_delete_file("f"); });
  EXPECT_EQ(size_of(a), static_cast<long>(first.size()));
  EXPECT_EQ(pread_all(a), first);
  EXPECT_EQ(size_of(b), static_cast<long>(second.size()));
  EXPECT_EQ(pread_all(b), second);
  ::close(a);
  ::close(b);
  EXPECT_FALSE(fs::exists(mnt_ / "f"));

  // Renamed elsewhere before the first read: it reads its version.
  store("g", first);
  const int c = open_at("g", O_RDONLY);
  ASSERT_GE(c, 0);
  daemon_.with_store([](testing::FakeApi& api) { api.request_rename("g", "h"); });
  EXPECT_EQ(size_of(c), static_cast<long>(first.size()));
  EXPECT_EQ(pread_all(c), first);
  ::close(c);
}

TEST_F(FuseHandlesTest, AFileOpenForWritingFollowsItsFoldersRename) {
  mount();
  ASSERT_EQ(::mkdir((mnt_ / "d").c_str(), 0755), 0);
  const int fd = open_at("d/f", O_WRONLY | O_CREAT | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "one\n", 4), 4);
  ASSERT_EQ(::fsync(fd), 0);  // stored under d/f
  ASSERT_EQ(::rename((mnt_ / "d").c_str(), (mnt_ / "e").c_str()), 0);
  ASSERT_EQ(::write(fd, "two\n", 4), 4);
  ASSERT_EQ(::close(fd), 0);
  EXPECT_EQ(stored("e/f"), "one\ntwo\n");
  EXPECT_EQ(stored("d/f"), "<none>");
  EXPECT_FALSE(fs::exists(mnt_ / "d"));
  EXPECT_EQ(read_text(mnt_ / "e" / "f"), "one\ntwo\n");

  // Removed while open: its bytes are not stored again.
  const int g = open_at("e/g", O_WRONLY | O_CREAT);
  ASSERT_GE(g, 0);
  ASSERT_EQ(::unlink((mnt_ / "e" / "g").c_str()), 0);
  ASSERT_EQ(::write(g, "gone\n", 5), 5);
  ASSERT_EQ(::close(g), 0);
  EXPECT_EQ(stored("e/g"), "<none>");
}

// Through the kernel: a reader follows an appender here as tail -f does, a
// folder with a file being written is not empty, and the pass storing what
// was written here is neither a new version for a reader nor a new time.
TEST_F(FuseHandlesTest, ReadersFollowWritersHereAndThePassChangesNothingShown) {
  mount();
  const int w = open_at("log", O_WRONLY | O_APPEND | O_CREAT);
  ASSERT_GE(w, 0) << std::strerror(errno);
  ASSERT_EQ(::write(w, "one\n", 4), 4);
  const int r = open_at("log", O_RDONLY);
  ASSERT_GE(r, 0);
  EXPECT_EQ(pread_all(r), "one\n");
  ASSERT_EQ(::write(w, "two\n", 4), 4);
  struct stat st {};
  ASSERT_EQ(::fstat(r, &st), 0);
  EXPECT_EQ(st.st_size, 8);
  EXPECT_EQ(pread_all(r, 4), "two\n");
  ASSERT_EQ(::mkdir((mnt_ / "d").c_str(), 0755), 0);
  const int f = open_at("d/f", O_WRONLY | O_CREAT);
  ASSERT_GE(f, 0);
  EXPECT_NE(::rmdir((mnt_ / "d").c_str()), 0);
  EXPECT_EQ(errno, ENOTEMPTY);
  ASSERT_EQ(::close(f), 0);
  ASSERT_EQ(::close(w), 0);
  EXPECT_EQ(pread_all(r), "one\ntwo\n");

  const int early = open_at("log", O_RDONLY);  // opened while the file is still queued
  ASSERT_GE(early, 0);
  ASSERT_EQ(::stat((mnt_ / "log").c_str(), &st), 0);
  daemon_.with_store([](testing::FakeApi& api) { api.settle_all(); });
  EXPECT_EQ(pread_all(early), "one\ntwo\n");
  struct stat after {};
  const int again = open_at("log", O_RDONLY);  // an open asks the daemon again
  ASSERT_GE(again, 0);
  ASSERT_EQ(::stat((mnt_ / "log").c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, st.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, st.st_mtim.tv_nsec);
  for (const int fd : {r, early, again}) ::close(fd);
  EXPECT_EQ(stored("d/f"), "");
}

}  // namespace
}  // namespace morvane::mount
