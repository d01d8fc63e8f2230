#include "core/daemon_pid.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "core/error.h"
#include "core/testing/temp_env.h"

namespace morvane::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_all(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string own_program_name() {
  return fs::read_symlink("/proc/self/exe").filename().string();
}

// A child of this test that holds the pid file as the daemon does, until it
// is signalled (or 30 s pass).
class PidFileHolder {
 public:
  explicit PidFileHolder(const fs::path& file) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      try {
        auto held = DaemonPidFile::acquire(file);
        (void)!::write(fds[1], "x", 1);
        ::sleep(30);
      } catch (...) {
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    char c = 0;
    (void)!::read(fds[0], &c, 1);
    ::close(fds[0]);
  }
  ~PidFileHolder() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  int reap() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return status;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

TEST(DaemonPidFile, HoldsTheNodeAndIsRemovedAtRelease) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "morvane-daemon.pid";
  {
    auto held = DaemonPidFile::acquire(file);
    EXPECT_EQ(read_all(file), std::to_string(::getpid()) + "\n");
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // A second daemon of the node stops before it touches anything.
    try {
      DaemonPidFile::acquire(file);
      ADD_FAILURE() << "a second holder was let in";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()),
                "morvane-daemon already runs for this node (PID " + std::to_string(::getpid()) + ")");
    }
    EXPECT_EQ(read_all(file), std::to_string(::getpid()) + "\n");
  }
  EXPECT_FALSE(fs::exists(file));

  // A file left by a killed daemon is taken over.
  { std::ofstream(file) << "999999\n"; }
  auto held = DaemonPidFile::acquire(file);
  EXPECT_EQ(read_all(file), std::to_string(::getpid()) + "\n");
}

TEST(DaemonPidFile, NeverFollowsALink) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "elsewhere";
  { std::ofstream(target) << "keep"; }
  fs::create_symlink(target, dir.path() / "morvane-daemon.pid");
  EXPECT_THROW(DaemonPidFile::acquire(dir.path() / "morvane-daemon.pid"), Error);
  EXPECT_EQ(read_all(target), "keep");
}

TEST(FindNodeDaemon, OnlyALiveHolderRunningTheProgram) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "morvane-daemon.pid";
  EXPECT_FALSE(find_node_daemon(file, own_program_name()));  // no file

  // Left over, naming a live process (this one) that holds no lock.
  { std::ofstream(file) << ::getpid() << "\n"; }
  EXPECT_FALSE(find_node_daemon(file, own_program_name()));
  fs::remove(file);

  PidFileHolder holder(file);
  ASSERT_GT(holder.pid(), 0);
  // Another program name: not a daemon.
  EXPECT_FALSE(find_node_daemon(file, "morvane-daemon"));
  // Another node's pid file, even one naming the same process, is not this one.
  const fs::path other = dir.path() / "other.pid";
  { std::ofstream(other) << holder.pid() << "\n"; }
  const int lock_fd = ::open(other.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(lock_fd, LOCK_EX), 0);
  EXPECT_FALSE(find_node_daemon(other, own_program_name()));
  ::close(lock_fd);

  const auto daemon = find_node_daemon(file, own_program_name());
  ASSERT_TRUE(daemon);
  EXPECT_EQ(daemon->pid(), holder.pid());
  EXPECT_FALSE(daemon->wait_exit(20ms));
  EXPECT_TRUE(daemon->signal(SIGTERM));
  EXPECT_TRUE(daemon->wait_exit(10s));
  const int status = holder.reap();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  // Gone: the file is left (no orderly exit), but names nobody.
  EXPECT_FALSE(find_node_daemon(file, own_program_name()));
}

}  // namespace
}  // namespace morvane::core
