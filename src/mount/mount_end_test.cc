// The end of a mount as `umount` and `stop` make it, seen from the terminal
// the mount program was started from: nothing from an unmount helper that is
// left with nothing to do, nothing about a session key that went with its
// daemon, and still a warning when a running daemon keeps the key. The built
// program, mounted for real against a fake daemon; skipped where FUSE is
// missing.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/env/child.h"
#include "mount/memory_daemon_test_util.h"
#include "testing/fake_daemon.h"
#include "testing/fuse_checks.h"
#include "testing/temp_root.h"

namespace morvane::mount {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using morvane::testing::FakeDaemon;

struct Ended {
  int status = -1;
  std::string output;  // all the program and its children wrote
};

class MountEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!morvane::testing::fuse_usable()) GTEST_SKIP() << "FUSE is not usable here";
    fs::create_directories(mnt());
  }
  void TearDown() override {
    if (morvane::testing::mounted_at(mnt())) std::system(("fusermount3 -u -z '" + mnt().string() + "'").c_str());
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  fs::path mnt() const { return root_.path() / "mnt"; }

  std::unique_ptr<FakeDaemon> make_daemon() {
    auto d = std::make_unique<FakeDaemon>();
    d->route_json("GET", "/status",
                  R"j({"version":"0.1.0 (build 256)","peer_id":"p","peers_count":0,"quota_used":0,)j"
                  R"j("quota_total":0,"uptime_secs":1,"mountpoint":"","mounted":false,"argon2_salt_hex":"",)j"
                  R"j("argon2_memory_kb":8,"argon2_iterations":1,"argon2_parallelism":1})j");
    d->route_json("GET", "/quota", R"({"contributed_bytes":1048576,"used_bytes":0,"available_bytes":1048576})");
    return d;
  }

  // Mounts against `daemon`, runs `before_unmount`, unmounts as `morvane
  // umount` does (unless `before_unmount` took the mount away itself), and
  // collects the output until the last process holding it (the program, and
  // any helper it left) has closed it.
  Ended mount_then_unmount(FakeDaemon& daemon, const std::function<void()>& before_unmount, bool unmount = true) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    pid_ = morvane::testing::spawn_mount_program(MORVANE_MOUNT_BINARY, mnt(), daemon.url(), root_.path(), fds[1]);
    ::close(fds[1]);
    Ended ended;
    if (pid_ > 0 && morvane::testing::wait_mounted(mnt(), 30s)) {
      before_unmount();
      if (unmount) { EXPECT_EQ(std::system(("fusermount3 -u '" + mnt().string() + "'").c_str()), 0); }
    } else {
      ADD_FAILURE() << "not mounted";
    }
    char buf[4096];
    for (;;) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) {  // a guard against a hang, not a timing check
        ADD_FAILURE() << "the output is still held open";
        break;
      }
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      ended.output.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    if (pid_ > 0) {
      const int status = core::env::wait_child_within(pid_, 30s);
      pid_ = -1;
      ended.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return ended;
  }

  morvane::testing::TempDir root_;
  pid_t pid_ = -1;
};

TEST_F(MountEnd, TheTerminalHearsOnlyOfRealFailures) {
  const std::string key_warning = "Could not clear session key from daemon";
  struct Case {
    const char* name;
    int delete_status;      // the daemon's answer to DELETE /session/key
    bool gone_first;        // the daemon has stopped before the unmount (`stop`)
    bool warning_expected;
  };
  for (const Case c : {Case{"cleared", 204, false, false}, Case{"daemon stopped", 204, true, false},
                       Case{"refused", 500, false, true}}) {
    SCOPED_TRACE(c.name);
    auto daemon = make_daemon();
    daemon->route("DELETE", "/session/key", FakeDaemon::Reply{c.delete_status, "", ""});
    FakeDaemon* seen = daemon.get();
    const Ended ended = mount_then_unmount(*daemon, [&] {
      if (c.gone_first) daemon.reset();  // nothing listens on its port any more
    });
    EXPECT_EQ(ended.status, 0) << ended.output;
    EXPECT_NE(ended.output.find("Mounting morvane at"), std::string::npos) << ended.output;
    EXPECT_EQ(ended.output.find("not mounted"), std::string::npos) << ended.output;
    if (c.warning_expected) {
      EXPECT_NE(ended.output.find(key_warning + ": clear_session_key failed: 500 Internal Server Error"),
                std::string::npos)
          << ended.output;
    } else {
      EXPECT_EQ(ended.output.find(key_warning), std::string::npos) << ended.output;
    }
    if (daemon) {
      const auto cleared = seen->requests_to("DELETE", "/session/key");
      ASSERT_EQ(cleared.size(), 1u);
      // Kept until what the mount queued is stored.
      EXPECT_EQ(cleared[0].target, "/session/key?when=stored");
    }
  }
}

// `stop --force` while a program is still inside the mount, then `start`:
// the old mount program, detached, lives on until that program leaves, and
// the daemon now answering at the same address is another run. The
// program's close fails, nothing of it is stored there, and the new run
// keeps its session key; the log says why. A daemon restarted under a mount
// that is still in place is served on, as before.
TEST_F(MountEnd, ADetachedMountNeverReachesADaemonStartedAfterIt) {
  testing::MemoryDaemon daemon;
  daemon.restart_as("11111111111111111111111111111111");
  int close_result = 0, close_errno = 0;
  const Ended ended = mount_then_unmount(
      daemon.d,
      [&] {
        const int fd = ::open((mnt() / "report.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "written before the restart", 26), 26);
        // What `stop --force` does to a mount in use, then `start`. (The
        // child that unmounts closes its copy of the descriptor: that flush
        // still reaches the first run.)
        ASSERT_EQ(std::system(("fusermount3 -u -z '" + mnt().string() + "'").c_str()), 0);
        daemon.restart_as("22222222222222222222222222222222");
        ASSERT_EQ(::write(fd, " and after", 10), 10);
        close_result = ::close(fd);
        close_errno = errno;
      },
      /*unmount=*/false);
  EXPECT_EQ(ended.status, 0) << ended.output;
  EXPECT_EQ(close_result, -1);
  EXPECT_EQ(close_errno, EIO);
  const auto held = daemon.with_store([](testing::FakeApi& api) { return api.content("report.txt"); });
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(std::string(held->begin(), held->end()), "written before the restart");
  EXPECT_EQ(daemon.session_key_clears(), 0u);
  EXPECT_GE(daemon.refused_other_run(), 2u);  // the close and the key's clearing at least
  EXPECT_NE(ended.output.find("was restarted since this mount began"), std::string::npos) << ended.output;
  EXPECT_NE(ended.output.find("Session key left set"), std::string::npos) << ended.output;
  EXPECT_EQ(ended.output.find("Could not clear session key"), std::string::npos) << ended.output;
}

TEST_F(MountEnd, ADaemonRestartedUnderAMountInPlaceIsServedOn) {
  struct Case {
    const char* name;
    const char* first_run;  // empty: an older daemon that names no run
  };
  for (const Case c : {Case{"restarted", "11111111111111111111111111111111"}, Case{"older daemon", ""}}) {
    SCOPED_TRACE(c.name);
    testing::MemoryDaemon daemon;
    daemon.restart_as(c.first_run);
    const Ended ended = mount_then_unmount(daemon.d, [&] {
      const int fd = ::open((mnt() / "a.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, "x", 1), 1);
      if (*c.first_run) daemon.restart_as("22222222222222222222222222222222");
      EXPECT_EQ(::close(fd), 0);
    });
    EXPECT_EQ(ended.status, 0) << ended.output;
    EXPECT_TRUE(daemon.with_store([](testing::FakeApi& api) { return api.content("a.txt"); }).has_value());
    EXPECT_EQ(daemon.session_key_clears(), 1u) << ended.output;
  }
}

// A program that unshared its mounts while the mount was in place holds a
// copy of it, which keeps the filesystem alive after the unmount here: the
// kernel never ends the session. The mount program ends anyway, once the
// mount has left its own table and nothing is open on it, and the copy
// elsewhere then fails as a dead mount does. A daemon that takes requests
// and never answers holds the end for no longer than the key's clearing
// takes.
TEST_F(MountEnd, AnUnmountEndsTheProgramThoughAnotherNamespaceHoldsACopyOrTheDaemonIsSilent) {
  for (const bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent daemon" : "copy in another namespace");
    testing::MemoryDaemon daemon;
    pid_ = morvane::testing::spawn_mount_program(MORVANE_MOUNT_BINARY, mnt(), daemon.url(), root_.path());
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(morvane::testing::wait_mounted(mnt(), 30s));
    const int fd = ::open((mnt() / "kept.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "kept", 4), 4);
    ASSERT_EQ(::close(fd), 0);
    pid_t holder = -1;
    if (silent) {
      daemon.d.set_mode(FakeDaemon::Mode::Silent);
    } else {
      int ready[2];
      ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
      holder = ::fork();
      ASSERT_GE(holder, 0);
      if (holder == 0) {
        // As `unshare --mount` leaves it: a private copy of every mount.
        const bool made = ::unshare(CLONE_NEWNS) == 0 &&
                          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        const char byte = made ? 'y' : 'n';
        [[maybe_unused]] const ssize_t n = ::write(ready[1], &byte, 1);
        for (;;) ::pause();
      }
      ::close(ready[1]);
      char made = 'n';
      [[maybe_unused]] const ssize_t n = ::read(ready[0], &made, 1);
      ::close(ready[0]);
      if (made != 'y') {
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
        GTEST_SKIP() << "no private mount namespace here";
      }
    }
    const fs::path copy = "/proc/" + std::to_string(holder) + "/root" + mnt().string();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(morvane::testing::unmount_and_reap(mnt(), pid_, 25s), 0);
    pid_ = -1;
    const auto took = std::chrono::steady_clock::now() - started;
    if (silent) {
      EXPECT_LT(took, 20s);  // the clearing's bound, 10 s, and a margin
    } else {
      EXPECT_LT(took, 10s);  // at once, but for a loaded machine
      struct stat st {};
      EXPECT_EQ(::stat(copy.c_str(), &st), -1);
      EXPECT_EQ(errno, ENOTCONN);
      ::kill(holder, SIGKILL);
      ::waitpid(holder, nullptr, 0);
    }
    EXPECT_TRUE(daemon.with_store([](testing::FakeApi& api) { return api.content("kept.txt"); }).has_value());
  }
}

}  // namespace
}  // namespace morvane::mount
