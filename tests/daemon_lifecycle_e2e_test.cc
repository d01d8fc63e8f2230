// The life of a node's daemon and mount as the owner drives it with the
// built programs: start, a second start, stop (over the API, or by signal to
// the node's own daemon only), start-up failures and signals in daemon.log,
// the mount program pointed at the node's own API address, a mount in use,
// a mount left by a killed daemon, and two nodes' mounts on one machine.
//
// Every signal the client sends here goes to a daemon this test started:
// the client signals only the daemon its node's pid file names and checks.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/daemon_pid.h"
#include "testing/daemon_process.h"
#include "testing/fake_daemon.h"
#include "testing/fuse_checks.h"
#include "testing/ports.h"
#include "testing/run_program.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using morvane::testing::DaemonProcess;
using morvane::testing::free_port;
using morvane::testing::read_text;
using morvane::testing::RunResult;
using morvane::testing::TempDir;
using morvane::testing::write_text;

// A test node's config: the mount point inside its own root, never the
// machine's default one.
std::string config_for(const fs::path& root) {
  std::string text = morvane::testing::test_config_text();
  const std::string def = "\"/mnt/morvane\"";
  text.replace(text.find(def), def.size(), "\"" + (root / "mnt").string() + "\"");
  return text;
}

std::string api_url(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

// The client at `api`; with an empty `api`, wherever the node's config says.
RunResult client(const fs::path& root, const std::string& api, std::vector<std::string> args) {
  if (!api.empty()) args.insert(args.begin(), {"--api", api});
  return morvane::testing::run_program(
      MORVANE_CLIENT_BINARY, args,
      {{"MORVANE_ROOT", root.string()}, {"NO_COLOR", "1"}, {"LC_ALL", std::nullopt},
       {"LANG", std::nullopt}, {"LANGUAGE", std::nullopt}, {"MORVANE_API", std::nullopt},
       {"MORVANE_LISTEN", std::nullopt}});
}

// How the child ended, when it has (it is not reaped here).
std::optional<siginfo_t> ended(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
    return info;
  return std::nullopt;
}
bool has_ended(pid_t pid) { return ended(pid).has_value(); }
bool ended_by(pid_t pid, int sig) {
  const auto info = ended(pid);
  return info && info->si_code == CLD_KILLED && info->si_status == sig;
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

int mounts_on(const fs::path& dir) {
  std::ifstream mounts("/proc/self/mounts");
  int n = 0;
  for (std::string line; std::getline(mounts, line);)
    if (line.find(" " + dir.string() + " ") != std::string::npos) ++n;
  return n;
}

class DaemonLifecycle : public ::testing::Test {
 protected:
  void start(DaemonProcess& d) {
    d.config_text = config_for(d.root());
    d.start();
  }
};

// A second daemon of the node stops before it opens anything and leaves the
// first one's pid file alone; a fatal start-up error reaches daemon.log; a
// terminate signal is logged, ends the daemon in order (pid file removed)
// and still shows as that signal to its parent.
TEST_F(DaemonLifecycle, StartUpFailuresAndSignalsAreLogged) {
  DaemonProcess a(MORVANE_DAEMON_PATH);
  start(a);
  const fs::path pid_file = a.root() / "data/morvane-daemon.pid";
  ASSERT_EQ(read_text(pid_file), std::to_string(a.pid()) + "\n");

  const auto run_daemon = [](const fs::path& root, uint16_t api_port) {
    return morvane::testing::run_program(
        MORVANE_DAEMON_PATH,
        {"--listen", "127.0.0.1:" + std::to_string(free_port()), "--api",
         "127.0.0.1:" + std::to_string(api_port)},
        {{"MORVANE_ROOT", root.string()}, {"NO_COLOR", "1"}});
  };
  auto r = run_daemon(a.root(), free_port());
  EXPECT_EQ(r.status, 1);
  const std::string refused = "morvane-daemon already runs for this node (PID " + std::to_string(a.pid()) + ")";
  EXPECT_NE(r.err.find(refused), std::string::npos) << r.err;
  EXPECT_NE(read_text(a.root() / "logs/daemon.log").find(refused), std::string::npos);
  EXPECT_EQ(read_text(pid_file), std::to_string(a.pid()) + "\n");

  // Another node on the same API address fails to bind, and says so in its log.
  TempDir other;
  write_text(other.path() / "config/config.conf", config_for(other.path()));
  r = run_daemon(other.path(), a.api_port());
  EXPECT_EQ(r.status, 1);
  const std::string log = read_text(other.path() / "logs/daemon.log");
  EXPECT_NE(log.find("Starting morvane-daemon"), std::string::npos) << log;
  EXPECT_NE(log.find("Binding API on 127.0.0.1:" + std::to_string(a.api_port())), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(other.path() / "data/morvane-daemon.pid"));

  a.send_signal(SIGTERM);
  ASSERT_TRUE(wait_for([&] { return has_ended(a.pid()); }, 30s));
  EXPECT_TRUE(ended_by(a.pid(), SIGTERM));
  a.wait_exit();
  EXPECT_NE(read_text(a.root() / "logs/daemon.log").find("Received SIGTERM: shutting down"), std::string::npos);
  EXPECT_FALSE(fs::exists(pid_file));
}

// stop reaches only its own node's daemon: over the API, else by a signal to
// the daemon its pid file names; it returns once that daemon has exited.
TEST_F(DaemonLifecycle, StopEndsOnlyItsOwnDaemonAndWaitsForIt) {
  DaemonProcess a(MORVANE_DAEMON_PATH), b(MORVANE_DAEMON_PATH);
  start(a);
  start(b);
  const std::string nowhere = api_url(morvane::testing::closed_port());

  // A node without a daemon: nothing is signalled, whatever else runs.
  TempDir idle;
  auto r = client(idle.path(), nowhere, {"stop"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Daemon is not running.\n");
  EXPECT_FALSE(has_ended(a.pid()));
  EXPECT_FALSE(has_ended(b.pid()));

  // a's API out of reach: its own daemon gets the terminate signal.
  r = client(a.root(), nowhere, {"stop"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Daemon stopped.\n");
  EXPECT_TRUE(ended_by(a.pid(), SIGTERM));
  EXPECT_FALSE(has_ended(b.pid()));

  // b over its API: stop returns after b has gone, so a start may follow.
  r = client(b.root(), api_url(b.api_port()), {"stop"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has_ended(b.pid()));
  EXPECT_EQ(b.wait_exit(), 0);
  r = client(b.root(), api_url(b.api_port()), {"stop"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Daemon is not running.\n");
  a.wait_exit();
}

// `morvane start` in the foreground, as the owner runs it: a second start
// finds the running daemon; stop then start again works at once; with
// session.key the daemon mounts the node itself (on its own API address)
// and start mounts nothing more.
// The pid of the node's n-th mount program once it has started.
pid_t mount_program_started(const fs::path& root, int n);

class StartAndStop : public DaemonLifecycle {
 protected:
  void SetUp() override {
    api_port_ = free_port();
    p2p_port_ = free_port();
    write_text(root_.path() / "config/config.conf", config_for(root_.path()));
    // The built daemon and mount program are found as installed ones are:
    // the client and the daemon look them up on the search path.
    old_path_ = std::getenv("PATH");
    const std::string path = fs::path(MORVANE_DAEMON_PATH).parent_path().string() + ":" +
                             fs::path(MORVANE_MOUNT_BINARY).parent_path().string() + ":" + old_path_;
    ::setenv("PATH", path.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    // A daemon left by a failed test is this test's (its node's pid file).
    if (auto d = morvane::core::find_node_daemon(root_.path() / "data/morvane-daemon.pid")) {
      d->signal(SIGKILL);
      d->wait_exit(10s);
    }
    if (starter_ > 0) {
      ::kill(starter_, SIGKILL);
      ::waitpid(starter_, nullptr, 0);
    }
    if (morvane::testing::mounted_at(mnt())) std::system(("fusermount3 -u -z '" + mnt().string() + "'").c_str());
  }
  fs::path mnt() const { return root_.path() / "mnt"; }
  std::string out() const { return read_text(root_.path() / "start.out"); }

  // Starts `morvane start` as a child, its output in start.out; waits until
  // it reports the daemon ready and its mount step has ended. Without
  // `addresses`, start is not told where to listen.
  void spawn_start(bool addresses = true) {
    const std::string out_file = (root_.path() / "start.out").string();
    fs::remove(out_file);  // an earlier run's "Daemon ready." must not count
    std::fflush(nullptr);
    starter_ = ::fork();
    if (starter_ == 0) {
      ::setenv("MORVANE_ROOT", root_.path().c_str(), 1);
      ::setenv("NO_COLOR", "1", 1);
      ::unsetenv("LC_ALL");
      ::unsetenv("LANG");
      ::unsetenv("LANGUAGE");
      ::unsetenv("MORVANE_API");
      ::unsetenv("MORVANE_LISTEN");
      ::setsid();  // no terminal: the passphrase cannot be asked
      const int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      std::freopen(out_file.c_str(), "w", stdout);
      std::freopen((out_file + ".err").c_str(), "w", stderr);
      const std::string p2p = "127.0.0.1:" + std::to_string(p2p_port_);
      const std::string api = "127.0.0.1:" + std::to_string(api_port_);
      if (addresses)
        ::execl(MORVANE_CLIENT_BINARY, "morvane", "start", "--p2p", p2p.c_str(), "--api", api.c_str(),
                static_cast<char*>(nullptr));
      else
        ::execl(MORVANE_CLIENT_BINARY, "morvane", "start", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(starter_, 0);
    ASSERT_TRUE(wait_for([&] { return out().find("Daemon ready.") != std::string::npos || has_ended(starter_); }, 60s))
        << out();
    ASSERT_NE(out().find("Daemon ready."), std::string::npos) << out() << read_text(root_.path() / "start.out.err");
  }
  // A start whose daemon finds the node's key file and mounts by itself.
  void spawn_start_unlocked() {
    write_text(root_.path() / "identity/session.key", std::string(64, '7'));
    spawn_start();
  }
  // A start that mounts by itself, until its mount serves; `program` is the
  // mount program's pid.
  void start_serving_mount(pid_t& program) {
    spawn_start_unlocked();
    ASSERT_TRUE(morvane::testing::wait_mounted(mnt(), 30s)) << out();
    program = mount_program_started(root_.path(), 1);
    ASSERT_GT(program, 1);
    struct stat st {};
    ASSERT_TRUE(wait_for([&] { return ::stat(mnt().c_str(), &st) == 0; }, 30s));
  }
  // The daemon was killed: the start command ends, reaped here.
  void kill_daemon() {
    auto d = morvane::core::find_node_daemon(root_.path() / "data/morvane-daemon.pid");
    ASSERT_TRUE(d);
    d->signal(SIGKILL);
    ASSERT_TRUE(wait_for([&] { return has_ended(starter_); }, 30s));
    ::waitpid(starter_, nullptr, 0);
    starter_ = -1;
  }
  RunResult run(std::vector<std::string> args) { return client(root_.path(), api_url(api_port_), args); }
  void set_mountpoint(const fs::path& mp) {
    std::string text = config_for(root_.path());
    const std::string def = "\"" + mnt().string() + "\"";
    text.replace(text.find(def), def.size(), "\"" + mp.string() + "\"");
    write_text(root_.path() / "config/config.conf", text);
  }
  // stop, then the start command ends with the daemon's success.
  void stop(bool address = true) {
    const auto r = client(root_.path(), address ? api_url(api_port_) : "", {"stop"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    int status = -1;
    ASSERT_TRUE(wait_for([&] { return ::waitpid(starter_, &status, WNOHANG) == starter_; }, 30s));
    starter_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << status << read_text(root_.path() / "start.out.err");
  }

  TempDir root_;
  uint16_t api_port_ = 0, p2p_port_ = 0;
  pid_t starter_ = -1;
  std::string old_path_;
};

TEST_F(StartAndStop, SecondStartThenStopAndStartAgain) {
  spawn_start();
  auto r = client(root_.path(), api_url(api_port_), {"start", "--api", "127.0.0.1:" + std::to_string(api_port_),
                                                       "--p2p", "127.0.0.1:" + std::to_string(free_port())});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("already runs for this node"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("Daemon ready."), std::string::npos) << r.out;
  stop();
  spawn_start();  // the same ports at once: the daemon is gone
  stop();
}

// A node whose config names its own ports: start listens there, and the
// other commands find the daemon there without being told.
TEST_F(StartAndStop, TheNodesConfigNamesItsAddresses) {
  std::string config = config_for(root_.path());
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"listen_host = \"0.0.0.0\"", "listen_host = \"127.0.0.1\""},
           {"listen_port = 7474", "listen_port = " + std::to_string(p2p_port_)},
           {"api_port = 7475", "api_port = " + std::to_string(api_port_)}}) {
    ASSERT_NE(config.find(from), std::string::npos) << from;
    config.replace(config.find(from), from.size(), to);
  }
  write_text(root_.path() / "config/config.conf", config);
  spawn_start(/*addresses=*/false);
  EXPECT_NE(out().find("P2P:  127.0.0.1:" + std::to_string(p2p_port_) + "\n"), std::string::npos) << out();
  EXPECT_NE(out().find("API:  " + api_url(api_port_) + "\n"), std::string::npos) << out();
  auto r = client(root_.path(), api_url(api_port_), {"status"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = client(root_.path(), "", {"status"});
  EXPECT_EQ(r.status, 0) << r.err;
  stop(/*address=*/false);
}

TEST_F(StartAndStop, SessionKeyMountsOnceOnTheNodesOwnAddress) {
  if (!morvane::testing::fuse_usable()) GTEST_SKIP() << "FUSE is not usable here";
  fs::create_directories(mnt());
  spawn_start_unlocked();
  // The daemon's own mount, against the API at this test's port.
  ASSERT_TRUE(morvane::testing::wait_mounted(mnt(), 30s)) << out();
  ASSERT_TRUE(wait_for([&] { return out().find("session.key found") != std::string::npos ||
                                    out().find("is already mounted") != std::string::npos; }, 30s)) << out();
  EXPECT_EQ(read_text(root_.path() / "start.out.err").find("Warning"), std::string::npos);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(mounts_on(mnt()), 1);

  // Written through the mount, read back after an unmount and a mount with
  // the key of session.key.
  write_text(mnt() / "note.txt", "kept\n");
  const std::string api = api_url(api_port_);
  auto r = client(root_.path(), api, {"umount"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(wait_for([&] { return mounts_on(mnt()) == 0; }, 10s));
  r = client(root_.path(), api, {"mount"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(morvane::testing::wait_mounted(mnt(), 30s));
  EXPECT_EQ(read_text(mnt() / "note.txt"), "kept\n");
  EXPECT_EQ(mounts_on(mnt()), 1);

  stop();
  EXPECT_EQ(mounts_on(mnt()), 0);
}

// "EPERM×3" for an errno and how often it was seen.
std::string fmt_errno(int error, int n) {
  const char* name = error == ENOTCONN ? "ENOTCONN" : error == EPERM ? "EPERM" : error == EACCES ? "EACCES"
                   : error == ENOENT   ? "ENOENT"   : error == EIO   ? "EIO"
                   : error == ECONNABORTED ? "ECONNABORTED"
                                           : nullptr;
  return " " + (name ? std::string(name) : "errno " + std::to_string(error)) + "\u00d7" + std::to_string(n);
}

// A process that has not ended (a zombie has).
bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}


// The pid of the `n`-th mount program (from 1) the node's daemon logged
// starting, once it has; -1 when it has not within 30 s.
pid_t mount_program_started(const fs::path& root, int n) {
  pid_t pid = -1;
  wait_for([&] {
    const std::string log = read_text(root / "logs/daemon.log");
    size_t at = 0;
    for (int i = 0; i < n; ++i) {
      at = log.find("mount_morvane started (pid=", at);
      if (at == std::string::npos) return false;
      at += std::strlen("mount_morvane started (pid=");
    }
    pid = static_cast<pid_t>(std::atoi(log.c_str() + at));
    return true;
  }, 30s);
  return pid;
}

// A clean stop of a node whose daemon mounted by itself: the terminal of
// `start` hears nothing from the mount program and nothing about the
// session key (it went with the daemon), and the mount program's own lines
// are in the node's mount.log.
TEST_F(StartAndStop, CleanStopLeavesTheStartTerminalQuiet) {
  if (!morvane::testing::fuse_usable()) GTEST_SKIP() << "FUSE is not usable here";
  fs::create_directories(mnt());
  spawn_start_unlocked();
  ASSERT_TRUE(morvane::testing::wait_mounted(mnt(), 30s)) << out();
  const pid_t mount_program = mount_program_started(root_.path(), 1);
  ASSERT_GT(mount_program, 1);
  stop();
  // Nothing is left that could still write to that terminal.
  ASSERT_TRUE(wait_for([&] { return !running(mount_program); }, 30s));
  const std::string terminal = out() + read_text(root_.path() / "start.out.err");
  EXPECT_EQ(terminal.find("not mounted"), std::string::npos) << terminal;
  EXPECT_EQ(terminal.find("Could not clear session key"), std::string::npos) << terminal;
  EXPECT_NE(read_text(root_.path() / "logs/mount.log").find("Mounting morvane at " + mnt().string()),
            std::string::npos);
}

// The mount program killed while a program copies files into the mount:
// every copy either fails or is stored, none lands in the folder beneath;
// a file held open across the kill is told on close that it was not
// stored. The daemon notices, says so, and mounts again on its own.
TEST_F(StartAndStop, AMountWhoseProgramDiesFailsLoudlyAndComesBack) {
  if (!morvane::testing::fuse_usable()) GTEST_SKIP() << "FUSE is not usable here";
  fs::create_directories(mnt());
  pid_t first = 0;
  ASSERT_NO_FATAL_FAILURE(start_serving_mount(first));
  struct stat st {};

  // One copy: open, write, close; stored only when all three succeed.
  const auto copy = [&](const std::string& name) {
    const int fd = ::open((mnt() / name).c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool wrote = ::write(fd, name.data(), name.size()) == static_cast<ssize_t>(name.size());
    return ::close(fd) == 0 && wrote;
  };
  std::atomic<bool> done{false};
  std::atomic<int> stored_count{0};
  std::vector<std::pair<std::string, bool>> copies;
  std::thread loop([&] {
    for (int i = 0; !done; ++i) {
      const std::string name = "copy-" + std::to_string(i);
      const bool ok = copy(name);
      copies.emplace_back(name, ok);
      if (ok) ++stored_count;
      std::this_thread::sleep_for(10ms);
    }
  });
  const int held = ::open((mnt() / "held.txt").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  EXPECT_GE(held, 0);
  EXPECT_EQ(::write(held, "unsent", 6), 6);
  EXPECT_TRUE(wait_for([&] { return stored_count >= 5; }, 30s));

  ASSERT_EQ(::kill(first, SIGKILL), 0);  // the daemon's child: the daemon reaps it
  errno = 0;
  EXPECT_NE(::close(held), 0) << "a file written into a dead mount was taken for stored";
  const pid_t second = mount_program_started(root_.path(), 2);
  EXPECT_GT(second, 1);
  EXPECT_NE(second, first);
  const int before = stored_count;
  EXPECT_TRUE(wait_for([&] { return stored_count >= before + 5 && ::stat(mnt().c_str(), &st) == 0; }, 30s));
  done = true;
  loop.join();

  const std::string log = read_text(root_.path() / "logs/daemon.log");
  EXPECT_NE(log.find("[automount] The mount at \"" + mnt().string() + "\" is dead"), std::string::npos) << log;
  EXPECT_NE(log.find("signal 9"), std::string::npos) << log;
  size_t failed = 0;
  for (const auto& [name, ok] : copies) {
    if (ok) {
      EXPECT_EQ(read_text(mnt() / name), name) << name << " was said stored but reads back different";
    } else {
      ++failed;
    }
  }
  EXPECT_GT(failed, 0u) << "no copy met the dead mount";
  stop();
  EXPECT_EQ(mounts_on(mnt()), 0);
  EXPECT_TRUE(fs::is_empty(mnt())) << "a copy landed in the folder beneath the mount";
}

// Ctrl+C on the mount program unmounts, as its first line says: it ends
// normally, the folder shows again, and the daemon takes that for the
// unmount it is, not for a death: no dead-mount line, no new mount program.
TEST_F(StartAndStop, CtrlCOnTheMountProgramUnmountsAndTheDaemonLeavesItSo) {
  if (!morvane::testing::fuse_usable()) GTEST_SKIP() << "FUSE is not usable here";
  fs::create_directories(mnt());
  pid_t mount_program = 0;
  ASSERT_NO_FATAL_FAILURE(start_serving_mount(mount_program));
  ASSERT_EQ(::kill(mount_program, SIGINT), 0);
  ASSERT_TRUE(wait_for([&] { return !running(mount_program); }, 30s));
  EXPECT_EQ(mounts_on(mnt()), 0);
  // Two looks of the mount watch (every 2 s) and a margin.
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(mounts_on(mnt()), 0);
  const std::string log = read_text(root_.path() / "logs/daemon.log");
  EXPECT_EQ(log.find("is dead"), std::string::npos) << log;
  EXPECT_EQ(log.find("ended at once"), std::string::npos) << log;
  EXPECT_EQ(log.find("[automount] Mounting"), std::string::npos) << log;
  EXPECT_NE(read_text(root_.path() / "logs/mount.log").find("Unmounted " + mnt().string() + " on SIGINT"),
            std::string::npos);
  stop();
  EXPECT_TRUE(fs::is_empty(mnt()));
}

// Where the mount program may not mount beneath (unprivileged, or a kernel
// before 6.5), a dead mount that a shell still sits in is detached and the
// new mount takes its place; the shell keeps its error.
TEST_F(StartAndStop, ADeadMountAShellHoldsIsReplacedWithoutMountingBeneath) {
  if (!morvane::testing::fuse_usable()) GTEST_SKIP() << "FUSE is not usable here";
  fs::create_directories(mnt());
  ::setenv("MORVANE_NO_MOUNT_BENEATH", "1", 1);  // inherited by the daemon, and by its mount programs
  pid_t first = 0;
  start_serving_mount(first);
  ::unsetenv("MORVANE_NO_MOUNT_BENEATH");
  ASSERT_FALSE(HasFatalFailure());
  struct stat st {};
  write_text(mnt() / "kept.txt", "kept");
  const pid_t shell = ::fork();
  if (shell == 0) {
    if (::chdir(mnt().c_str()) != 0) ::_exit(1);
    for (;;) ::pause();
  }
  ASSERT_GT(shell, 0);
  const std::string held = "/proc/" + std::to_string(shell) + "/cwd";
  ASSERT_TRUE(wait_for([&] { return ::stat((held + "/kept.txt").c_str(), &st) == 0; }, 30s));

  const auto killed = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  EXPECT_GT(mount_program_started(root_.path(), 2), 1);
  EXPECT_TRUE(wait_for([&] { return read_text(mnt() / "kept.txt") == "kept"; }, 30s));
  std::printf("[ remount ] without mounting beneath: serving again %.1f s after the kill\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count());
  EXPECT_NE(::stat(held.c_str(), &st), 0);
  EXPECT_EQ(errno, ENOTCONN);
  ::kill(shell, SIGKILL);
  ::waitpid(shell, nullptr, 0);

  const std::string log = read_text(root_.path() / "logs/daemon.log");
  EXPECT_NE(log.find("[automount] The mount at \"" + mnt().string() + "\" is dead"), std::string::npos) << log;
  EXPECT_EQ(log.find("[automount] mount_morvane ended at once"), std::string::npos) << log;
  const std::string mount_log = read_text(root_.path() / "logs/mount.log");
  EXPECT_NE(mount_log.find("Detached a dead mount of an earlier run"), std::string::npos) << mount_log;
  std::istringstream lines(mount_log);
  for (std::string line; std::getline(lines, line);)
    if (line.find("dead mount") != std::string::npos) std::printf("[ remount ] %s\n", line.c_str());
  stop();
  EXPECT_EQ(mounts_on(mnt()), 0);
  EXPECT_TRUE(fs::is_empty(mnt()));
}

// Where the mount program may not mount beneath, a dead mount is replaced
// with the folder under it closed to writers: a program writing small files
// by path 20 times a second meets errors while the dead mount is taken away
// (slowly here: the unmount helper lingers a second after its detach), and
// never writes into that folder; then it is served again. A file left in the
// folder under the mount (by an earlier run) is moved into the node's folder,
// told once in daemon.log and shown by status, and the mount still comes back.
TEST_F(StartAndStop, ADeadMountIsReplacedWithoutMountingBeneathWhileAWriterWrites) {
  if (!morvane::testing::fuse_usable()) GTEST_SKIP() << "FUSE is not usable here";
  fs::create_directories(mnt());
  TempDir bin;
  // A detach that lingers a second, and fails once (after detaching) while
  // the file `fail-once` is there.
  const fs::path fail_once = bin.path() / "fail-once";
  write_text(bin.path() / "fusermount3",
             "#!/bin/sh\n/usr/bin/fusermount3 \"$@\"\nrc=$?\ncase \" $* \" in *\" -z \"*)\n  sleep 1\n"
             "  if [ -e '" + fail_once.string() + "' ]; then rm -f '" + fail_once.string() + "'; exit 1; fi;;\n"
             "esac\nexit $rc\n");
  fs::permissions(bin.path() / "fusermount3", fs::perms::owner_all);
  const std::string path = bin.path().string() + ":" + std::getenv("PATH");
  ::setenv("PATH", path.c_str(), 1);
  ::setenv("MORVANE_NO_MOUNT_BENEATH", "1", 1);  // inherited by the daemon, and by its mount programs
  pid_t first = 0;
  start_serving_mount(first);
  ::unsetenv("MORVANE_NO_MOUNT_BENEATH");
  ASSERT_FALSE(HasFatalFailure());
  // Into the folder under the live mount, through a copy of its parent's mount.
  {
    const int tree = ::open_tree(AT_FDCWD, mnt().parent_path().c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC);
    ASSERT_GE(tree, 0) << std::strerror(errno);
    const int fd = ::openat(tree, "mnt/left-by-earlier-run.txt", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, "earlier", 7), 7);
    ::close(fd);
    ::close(tree);
  }

  struct Write {
    std::chrono::steady_clock::time_point at;
    std::string name;
    int error;  // 0: stored
  };
  std::vector<Write> writes;
  std::mutex writes_mu;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; !done; ++i) {
      const std::string name = "w." + std::to_string(i);
      int error = 0;
      const int fd = ::open((mnt() / name).c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) {
        error = errno;
      } else {
        if (::write(fd, name.data(), name.size()) != static_cast<ssize_t>(name.size())) error = errno;
        if (::close(fd) != 0 && error == 0) error = errno;
      }
      {
        std::lock_guard lock(writes_mu);
        writes.push_back({std::chrono::steady_clock::now(), name, error});
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  struct Join {
    std::atomic<bool>& done;
    std::thread& thread;
    ~Join() {
      done = true;
      if (thread.joinable()) thread.join();
    }
  } join_writer{done, writer};
  const auto stored_after = [&](std::chrono::steady_clock::time_point t) {
    return [&, t] {
      std::lock_guard lock(writes_mu);
      return std::any_of(writes.begin(), writes.end(), [&](const Write& w) { return w.at > t && w.error == 0; });
    };
  };
  ASSERT_TRUE(wait_for(stored_after(std::chrono::steady_clock::now()), 30s));
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  EXPECT_GT(mount_program_started(root_.path(), 2), 1);
  // Served again: a write after the kill is stored.
  EXPECT_TRUE(wait_for([&] { return mounts_on(mnt()) == 1 && stored_after(killed + 100ms)(); }, 60s));
  done = true;
  writer.join();

  std::map<int, int> failed;
  std::optional<std::chrono::steady_clock::time_point> first_failure, back;
  for (const auto& w : writes) {
    if (w.at < killed) continue;
    if (w.error != 0) {
      ++failed[w.error];
      if (!first_failure) first_failure = w.at;
    } else if (first_failure && !back) {
      back = w.at;
    }
  }
  std::string seen;
  for (const auto& [error, n] : failed) seen += fmt_errno(error, n);
  std::printf("[ remount ] without mounting beneath, a writer at 20/s: %zu writes after the kill, failed:%s; "
              "served again %.1f s after the kill\n",
              static_cast<size_t>(std::count_if(writes.begin(), writes.end(), [&](const Write& w) { return w.at >= killed; })),
              seen.c_str(), back ? std::chrono::duration<double>(*back - killed).count() : -1.0);
  EXPECT_TRUE(back.has_value());
  EXPECT_GT(failed.size(), 0u) << "no write met the dead mount";
  // Every write said stored reads back through the mount.
  for (const auto& w : writes) {
    if (w.error == 0) {
      EXPECT_EQ(read_text(mnt() / w.name), w.name) << w.name;
    }
  }

  // The watch tells it once it finds the mount served again.
  const std::string told = "left-by-earlier-run.txt) were moved to " + (root_.path() / "set-aside").string();
  EXPECT_TRUE(wait_for([&] { return read_text(root_.path() / "logs/daemon.log").find(told) != std::string::npos; },
                       30s))
      << read_text(root_.path() / "logs/daemon.log");
  const std::string mount_log = read_text(root_.path() / "logs/mount.log");
  EXPECT_NE(mount_log.find("Detached a dead mount of an earlier run"), std::string::npos) << mount_log;
  const auto r = run({"status"});
  EXPECT_NE(r.out.find("Set aside: files found in the mount point, which the mount would have hidden, are in " +
                       (root_.path() / "set-aside").string()),
            std::string::npos)
      << r.out;
  size_t kept = 0;
  for (const auto& folder : fs::directory_iterator(root_.path() / "set-aside")) {
    EXPECT_EQ(read_text(folder.path() / "left-by-earlier-run.txt"), "earlier");
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder.path())) ++kept;
  }
  EXPECT_EQ(kept, 1u) << "a write landed in the folder under the mount and was set aside";

  // A mount program that ends at once after it took the dead mount away
  // (its detach reports a failure) leaves nothing mounted: the daemon tries
  // again, and the mount comes back.
  write_text(fail_once, "");
  const pid_t second = mount_program_started(root_.path(), 2);
  ASSERT_GT(second, 1);
  ASSERT_EQ(::kill(second, SIGKILL), 0);
  EXPECT_GT(mount_program_started(root_.path(), 4), 1);
  const auto stored = std::find_if(writes.begin(), writes.end(), [](const Write& w) { return w.error == 0; });
  ASSERT_NE(stored, writes.end());
  EXPECT_TRUE(wait_for([&] { return mounts_on(mnt()) == 1 && read_text(mnt() / stored->name) == stored->name; },
                       60s));
  const std::string later = read_text(root_.path() / "logs/daemon.log");
  EXPECT_NE(later.find("[automount] mount_morvane ended at once (code 1)"), std::string::npos) << later;
  EXPECT_EQ(later.find(told), later.rfind(told)) << "told more than once: " << later;
  EXPECT_FALSE(fs::exists(fail_once));
  ::setenv("PATH", (path.substr(path.find(':') + 1)).c_str(), 1);
  stop();
  EXPECT_EQ(mounts_on(mnt()), 0);
  EXPECT_TRUE(fs::is_empty(mnt())) << "a write landed in the folder under the mount";
}

// A daemon that holds no key cannot serve a mount again: a mount whose
// program died stays dead, failing every call, and the daemon says what
// brings it back; `stop` then takes it away and leaves the folder empty.
TEST_F(StartAndStop, WithoutAKeyADeadMountStaysDeadAndIsSaidSo) {
  if (!morvane::testing::fuse_usable()) GTEST_SKIP() << "FUSE is not usable here";
  fs::create_directories(mnt());
  spawn_start();  // no terminal: no passphrase, no key
  const pid_t pid = morvane::testing::spawn_mount_program(MORVANE_MOUNT_BINARY, mnt(), api_url(api_port_),
                                                          root_.path());
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(morvane::testing::wait_mounted(mnt(), 30s));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ::waitpid(pid, nullptr, 0);
  EXPECT_TRUE(wait_for([&] {
    return read_text(root_.path() / "logs/daemon.log").find("No session key is held: 'morvane mount' mounts") !=
           std::string::npos;
  }, 30s)) << read_text(root_.path() / "logs/daemon.log");
  struct stat st {};
  errno = 0;
  EXPECT_NE(::stat(mnt().c_str(), &st), 0);
  EXPECT_EQ(errno, ENOTCONN);
  EXPECT_EQ(mounts_on(mnt()), 1);
  stop();
  EXPECT_EQ(mounts_on(mnt()), 0);
  EXPECT_TRUE(fs::is_empty(mnt()));
}

// A child of the test whose working directory is inside `dir`, as a shell
// left there would be.
pid_t spawn_inside(const fs::path& dir) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    ::execl("/bin/sleep", "sleep", "120", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}
bool cwd_is(pid_t pid, const fs::path& dir) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec) == dir;
}

// `stop --force` leaves the mount program serving a program inside the
// mount; after `start` a new daemon runs at the same address. When that
// program writes on and closes, the old mount program stores nothing into
// the new daemon (the close fails) and, leaving, does not clear its key.
TEST_F(StartAndStop, AMountLeftServingByStopForceNeverReachesTheNextDaemon) {
  if (!morvane::testing::fuse_usable()) GTEST_SKIP() << "FUSE is not usable here";
  fs::create_directories(mnt());
  spawn_start_unlocked();
  ASSERT_TRUE(morvane::testing::wait_mounted(mnt(), 30s)) << out();
  const int fd = ::open((mnt() / "report.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "before", 6), 6);
  // (Each client started from here closes its copy of the descriptor: the
  // first one's flush stores "before" with the first daemon.)
  auto r = run({"stop", "--force"});
  ASSERT_EQ(r.status, 0) << r.err;
  int status = -1;
  ASSERT_TRUE(wait_for([&] { return ::waitpid(starter_, &status, WNOHANG) == starter_; }, 30s));
  starter_ = -1;
  spawn_start();
  ASSERT_TRUE(wait_for([&] { return mounts_on(mnt()) == 1 && fs::exists(mnt() / "report.txt"); }, 30s)) << out();

  ASSERT_EQ(::write(fd, " after", 6), 6);
  EXPECT_NE(::close(fd), 0);
  EXPECT_EQ(errno, EIO);
  // The old program leaves once nothing holds its mount any more.
  const fs::path log = root_.path() / "logs/mount.log";
  EXPECT_TRUE(wait_for([&] { return read_text(log).find("Session key left set") != std::string::npos; }, 30s))
      << read_text(log);
  EXPECT_NE(read_text(log).find("was restarted since this mount began"), std::string::npos) << read_text(log);
  r = run({"status"});
  EXPECT_NE(r.out.find("Key:       loaded"), std::string::npos) << r.out;
  EXPECT_EQ(read_text(mnt() / "report.txt"), "before");
  stop();
}

// A mount in use stops `stop` before the daemon is touched; --force detaches
// it. A daemon killed under its mount leaves a dead mount that the next
// start clears (and mounts afresh), and umount or stop clear without a
// daemon; a second umount says there is nothing to unmount.
TEST_F(StartAndStop, MountInUseAndMountLeftByAKilledDaemon) {
  if (!morvane::testing::fuse_usable()) GTEST_SKIP() << "FUSE is not usable here";
  fs::create_directories(mnt());
  spawn_start_unlocked();
  ASSERT_TRUE(morvane::testing::wait_mounted(mnt(), 30s)) << out();
  write_text(mnt() / "note.txt", "kept\n");

  const pid_t inside = spawn_inside(mnt());
  ASSERT_GT(inside, 0);
  ASSERT_TRUE(wait_for([&] { return cwd_is(inside, mnt()); }, 10s));
  auto r = run({"stop"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: " + mnt().string() +
                       " is in use (a program has its working directory or a file open there); the daemon "
                       "keeps running. Leave it and run 'morvane stop' again, or 'morvane stop --force' to "
                       "detach it.\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(has_ended(starter_));
  EXPECT_EQ(mounts_on(mnt()), 1);
  EXPECT_EQ(read_text(mnt() / "note.txt"), "kept\n");  // still served

  r = run({"stop", "--force"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Unmounted " + mnt().string() + ".\nDaemon stopped.\n");
  EXPECT_EQ(r.err, "");
  int status = -1;
  ASSERT_TRUE(wait_for([&] { return ::waitpid(starter_, &status, WNOHANG) == starter_; }, 30s));
  starter_ = -1;
  EXPECT_EQ(mounts_on(mnt()), 0);
  ::kill(inside, SIGKILL);
  ::waitpid(inside, nullptr, 0);

  spawn_start();
  ASSERT_TRUE(morvane::testing::wait_mounted(mnt(), 30s)) << out();
  kill_daemon();
  EXPECT_EQ(mounts_on(mnt()), 1);  // its mount program still holds it
  spawn_start();
  EXPECT_NE(out().find("Unmounted " + mnt().string() + ": its daemon was no longer running.\n"),
            std::string::npos) << out();
  // The new daemon mounts the node again, on a fresh mount.
  ASSERT_TRUE(wait_for([&] { return mounts_on(mnt()) == 1 && fs::exists(mnt() / "note.txt"); }, 30s));
  EXPECT_EQ(read_text(mnt() / "note.txt"), "kept\n");

  kill_daemon();
  r = run({"umount"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Unmounted " + mnt().string() + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(mounts_on(mnt()), 0);
  r = run({"umount"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, mnt().string() + " is not mounted.\n");
  EXPECT_EQ(r.err, "");

  // stop clears it as well, and then finds no daemon to stop.
  spawn_start();
  ASSERT_TRUE(morvane::testing::wait_mounted(mnt(), 30s)) << out();
  kill_daemon();
  r = run({"stop"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Unmounted " + mnt().string() + ".\n");
  EXPECT_EQ(r.err, "Error: Daemon is not running.\n");
  EXPECT_EQ(mounts_on(mnt()), 0);
}

// Another node's mount on the path this node's config names (as two nodes
// initialised alike used to get) is never taken for this node's: start
// mounts nothing over it, status does not count it, stop leaves it. With a
// mount point of its own, the second node mounts and unmounts only that.
TEST_F(StartAndStop, TwoNodesOnOneMachineKeepToTheirOwnMounts) {
  if (!morvane::testing::fuse_usable()) GTEST_SKIP() << "FUSE is not usable here";
  DaemonProcess first(MORVANE_DAEMON_PATH);
  const fs::path first_mnt = first.root() / "mnt";
  fs::create_directories(first_mnt);
  write_text(first.root() / "identity/session.key", std::string(64, '5'));
  start(first);
  ASSERT_TRUE(morvane::testing::wait_mounted(first_mnt, 30s));
  write_text(first_mnt / "first.txt", "first\n");
  const auto first_intact = [&] {
    return mounts_on(first_mnt) == 1 && read_text(first_mnt / "first.txt") == "first\n";
  };

  set_mountpoint(first_mnt);
  spawn_start_unlocked();
  ASSERT_TRUE(wait_for([&] { return read_text(root_.path() / "start.out.err").find("Warning") != std::string::npos ||
                                    out().find("is already mounted") != std::string::npos; },
                       30s)) << out();
  EXPECT_EQ(out().find("is already mounted"), std::string::npos) << out();
  EXPECT_NE(read_text(root_.path() / "start.out.err")
                .find(first_mnt.string() + " is the mount point of another morvane node on this machine"),
            std::string::npos);
  auto r = run({"status"});
  EXPECT_NE(r.out.find("Mount:     " + first_mnt.string() + " [not mounted]"), std::string::npos) << r.out;
  r = client(first.root(), api_url(first.api_port()), {"status"});
  EXPECT_NE(r.out.find("Mount:     " + first_mnt.string() + " [mounted]"), std::string::npos) << r.out;
  stop();
  EXPECT_TRUE(first_intact());

  set_mountpoint(mnt());
  fs::create_directories(mnt());
  spawn_start();
  ASSERT_TRUE(morvane::testing::wait_mounted(mnt(), 30s)) << out();
  r = run({"status"});
  EXPECT_NE(r.out.find("Mount:     " + mnt().string() + " [mounted]"), std::string::npos) << r.out;
  stop();
  EXPECT_EQ(mounts_on(mnt()), 0);
  EXPECT_TRUE(first_intact());

  r = client(first.root(), api_url(first.api_port()), {"stop"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Unmounted " + first_mnt.string() + ".\nDaemon stopped.\n");
  EXPECT_EQ(mounts_on(first_mnt), 0);
  first.wait_exit();
}

// Files written into the mount point while the node was stopped are not
// hidden by the next start: the daemon moves them into the node's folder
// and mounts, and start's terminal, daemon.log and status say where they
// are. An explicit 'morvane mount' over files still mounts nothing and
// says which they are.
TEST_F(StartAndStop, FilesInTheMountPointAreNeverHidden) {
  fs::create_directories(mnt());
  write_text(mnt() / "written-while-stopped.txt", "mine\n");
  spawn_start_unlocked();
  const std::string said = "Moved 1 item(s) found in \"" + mnt().string() + "\" (written-while-stopped.txt) to " +
                           (root_.path() / "set-aside").string();
  // The daemon's automount says it into the same terminal, whenever it gets there.
  EXPECT_TRUE(wait_for([&] { return read_text(root_.path() / "start.out.err").find(said) != std::string::npos; },
                       30s))
      << read_text(root_.path() / "start.out.err");
  ASSERT_TRUE(wait_for([&] { return read_text(root_.path() / "logs/daemon.log").find(said) != std::string::npos; },
                       30s))
      << read_text(root_.path() / "logs/daemon.log");
  std::vector<fs::path> kept;
  for (const auto& folder : fs::directory_iterator(root_.path() / "set-aside")) kept.push_back(folder.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_text(kept[0] / "written-while-stopped.txt"), "mine\n");
  auto r = run({"status"});
  EXPECT_NE(r.out.find("Set aside: files found in the mount point, which the mount would have hidden, are in " +
                       (root_.path() / "set-aside").string()),
            std::string::npos)
      << r.out;
  if (morvane::testing::fuse_usable()) {
    ASSERT_TRUE(morvane::testing::wait_mounted(mnt(), 30s)) << out();
    r = run({"umount"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(wait_for([&] { return mounts_on(mnt()) == 0; }, 10s));
  }
  write_text(mnt() / "written-while-unmounted.txt", "mine too\n");
  r = run({"mount"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(mnt().string() + " holds files that a mount would hide (written-while-unmounted.txt)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(mounts_on(mnt()), 0);
  EXPECT_EQ(read_text(mnt() / "written-while-unmounted.txt"), "mine too\n");
  stop();
}

// A mount point reached through a linked folder (a home that is a link):
// the table lists where the link leads, and status, mount, umount and stop
// all find the node's mount there; nothing is stacked on it.
TEST_F(StartAndStop, MountPointThroughALinkedFolder) {
  if (!morvane::testing::fuse_usable()) GTEST_SKIP() << "FUSE is not usable here";
  const fs::path real = fs::canonical(root_.path()) / "real";
  fs::create_directories(real / "mnt");
  fs::create_directory_symlink(real, root_.path() / "home");
  const fs::path linked = root_.path() / "home" / "mnt";
  set_mountpoint(linked);
  spawn_start_unlocked();
  ASSERT_TRUE(morvane::testing::wait_mounted(real / "mnt", 30s)) << out();
  auto r = run({"status"});
  EXPECT_NE(r.out.find("Mount:     " + linked.string() + " [mounted]"), std::string::npos) << r.out;
  r = run({"mount"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("is already mounted by morvane"), std::string::npos) << r.err;
  EXPECT_EQ(mounts_on(real / "mnt"), 1);
  r = run({"umount"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Unmounted " + linked.string() + "\n");
  EXPECT_TRUE(wait_for([&] { return mounts_on(real / "mnt") == 0; }, 10s));
  r = run({"mount"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(morvane::testing::wait_mounted(real / "mnt", 30s));
  stop();
  EXPECT_EQ(mounts_on(real / "mnt"), 0);
}

// A dead mount left by an earlier build, whose mounts were named plainly
// "morvane", on the node's own mount point is the node's: umount clears it,
// and start clears it and mounts afresh instead of stacking on it.
TEST_F(StartAndStop, DeadMountOfAnEarlierBuildIsCleared) {
  if (!morvane::testing::fuse_usable()) GTEST_SKIP() << "FUSE is not usable here";
  fs::create_directories(mnt());
  spawn_start();  // the node settles its peer id
  stop();
  // A mount program that names no node: its daemon gives it no usable id.
  morvane::testing::FakeDaemon old;
  old.route_json("GET", "/status",
                 R"j({"version":"0.0.9","peer_id":"","peers_count":0,"quota_used":0,"quota_total":0,)j"
                 R"j("uptime_secs":1,"mountpoint":"","mounted":false,"argon2_salt_hex":"","argon2_memory_kb":8,)j"
                 R"j("argon2_iterations":1,"argon2_parallelism":1})j");
  const auto leave_dead_mount = [&] {
    const pid_t pid = morvane::testing::spawn_mount_program(MORVANE_MOUNT_BINARY, mnt(), old.url(), root_.path());
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(morvane::testing::wait_mounted(mnt(), 30s));
    ASSERT_NE(read_text("/proc/self/mounts").find("morvane " + mnt().string() + " fuse"), std::string::npos);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ASSERT_EQ(mounts_on(mnt()), 1);
  };
  leave_dead_mount();
  auto r = run({"umount"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Unmounted " + mnt().string() + "\n");
  EXPECT_EQ(mounts_on(mnt()), 0);

  leave_dead_mount();
  spawn_start_unlocked();
  EXPECT_NE(out().find("Unmounted " + mnt().string() + ": its daemon was no longer running.\n"), std::string::npos)
      << out();
  // The new daemon's own mount, named by the node, in the dead one's place.
  ASSERT_TRUE(wait_for([&] { return mounts_on(mnt()) == 1 && read_text("/proc/self/mounts").find(
                                                                   "morvane " + mnt().string()) == std::string::npos; },
                       30s));
  auto status = run({"status"});
  EXPECT_NE(status.out.find("[mounted]"), std::string::npos) << status.out;
  stop();
  EXPECT_EQ(mounts_on(mnt()), 0);
}

}  // namespace
