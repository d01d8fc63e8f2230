// umount and stop against the fake daemon, with stand-ins for fusermount3,
// fusermount and pkill (only the stand-ins are on the search path).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "cli/i18n/i18n.h"
#include "cli/test_support.h"

namespace morvane::cli {
namespace {

using namespace testing;
using Calls = std::vector<std::string>;

std::string tr(const char* key, std::vector<std::string> args = {}) {
  return i18n::translate(key, std::move(args));
}

class Unmounting : public ::testing::Test {
 protected:
  RunResult run(const std::vector<std::string>& args) {
    std::vector<std::string> full = {"--api", daemon_.url()};
    full.insert(full.end(), args.begin(), args.end());
    return run_client(full, {{"MORVANE_ROOT", root_.path().string()},
                             {"PATH", shims_.path_env(/*only_shims=*/true)}});
  }
  TempDir root_;
  ShimDir shims_;
  FakeDaemon daemon_;
};

// Nothing of the node's is mounted there (a second umount, say): it is said
// so, and no unmount program runs to fail.
TEST_F(Unmounting, UmountWithGivenMountpointNeedsNoDaemon) {
  shims_.add("fusermount3", 1);
  shims_.add("fusermount", 1);
  daemon_.set_mode(FakeDaemon::Mode::Close);
  const auto r = run({"umount", "--mountpoint", "/mnt/x y"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, tr("umount_not_mounted", {"/mnt/x y"}) + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(shims_.calls().empty());
  EXPECT_TRUE(daemon_.requests().empty());
}

// Without a daemon the node's own config names the mount point; a daemon
// that answers as another node does not name it.
TEST_F(Unmounting, UmountTakesTheNodesMountPointWithOrWithoutItsDaemon) {
  root_.write("config/config.conf", "[node]\npeer_id = \"0a1b\"\n[mount]\nmountpoint = \"/srv/own\"\n");
  shims_.add("fusermount3", 1);
  daemon_.set_mode(FakeDaemon::Mode::Close);
  auto r = run({"umount"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, tr("umount_not_mounted", {"/srv/own"}) + "\n");

  daemon_.set_mode(FakeDaemon::Mode::Answer);
  daemon_.route_json("GET", "/status", R"({"peer_id":"ffff","mountpoint":"/srv/theirs"})");
  r = run({"umount"});
  EXPECT_EQ(r.out, tr("umount_not_mounted", {"/srv/own"}) + "\n");
  daemon_.route_json("GET", "/status", R"({"peer_id":"0a1b","mountpoint":"/srv/moved"})");
  r = run({"umount"});
  EXPECT_EQ(r.out, tr("umount_not_mounted", {"/srv/moved"}) + "\n");
  EXPECT_TRUE(shims_.calls().empty());
}

TEST_F(Unmounting, UmountErrors) {
  // A node without config.conf learns its mount point from the daemon only.
  daemon_.route("GET", "/status", FakeDaemon::Reply{500, "text/plain", "boom"});
  auto r = run({"umount"});
  EXPECT_EQ(r.err, "Error: " + tr("umount_not_responding") + "\n");

  daemon_.set_mode(FakeDaemon::Mode::Close);
  r = run({"umount"});
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "Error: " + tr("umount_querying_err"));

  // A status without a mount point: the default one, where nothing of this
  // node's is mounted.
  daemon_.set_mode(FakeDaemon::Mode::Answer);
  daemon_.route_json("GET", "/status", R"({"mountpoint":7})");
  shims_.add("fusermount3");
  r = run({"umount"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, tr("umount_not_mounted", {"/mnt/morvane"}) + "\n");
  EXPECT_TRUE(shims_.calls().empty());

  daemon_.route_json("GET", "/status", "not json");
  r = run({"umount"});
  EXPECT_EQ(r.status, 1);
}

TEST_F(Unmounting, StopShutsDownAndLeavesWhatIsNotItsMountAlone) {
  // /srv/m carries no mount of this node: no unmount program is run.
  daemon_.route_json("GET", "/status", R"({"mountpoint":"/srv/m"})");
  daemon_.route("POST", "/shutdown", FakeDaemon::Reply{204, "", ""});
  shims_.add("fusermount3");
  shims_.add("pkill");
  const auto r = run({"stop"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, tr("stop_ok") + "\n");
  EXPECT_TRUE(shims_.calls().empty());
  const auto reqs = daemon_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].target, "/shutdown");
}

// Without an answering daemon and without a pid file naming a live daemon of
// this node, nothing is signalled, whatever else runs on the machine.
TEST_F(Unmounting, StopWithoutDaemonSignalsNothing) {
  daemon_.set_mode(FakeDaemon::Mode::Close);
  shims_.add("fusermount3");
  shims_.add("pkill", 0);
  auto r = run({"stop"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: " + tr("stop_not_running") + "\n");
  EXPECT_TRUE(shims_.calls().empty());

  // A process called morvane-daemon, named by this node's pid file whose
  // lock is held, but which does not hold the node's file: another node's
  // daemon, or a pid reused. It is left running.
  std::filesystem::create_directories(root_.path() / "data");
  std::filesystem::copy_file("/bin/sleep", shims_.bin() / "morvane-daemon");
  const pid_t other = ::fork();
  if (other == 0) {
    const std::string program = (shims_.bin() / "morvane-daemon").string();
    ::execl(program.c_str(), program.c_str(), "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(other, 0);
  const auto pid_file = root_.path() / "data/morvane-daemon.pid";
  { std::ofstream(pid_file) << other << "\n"; }
  const int lock = ::open(pid_file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  r = run({"stop"});
  ::close(lock);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: " + tr("stop_not_running") + "\n");
  EXPECT_EQ(::waitpid(other, nullptr, WNOHANG), 0) << "the other process was signalled";
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

// The API address answers as another node: that daemon is not asked to
// shut down, and with no daemon of this node there is nothing to stop.
TEST_F(Unmounting, StopNeverShutsDownAnotherNodesDaemon) {
  root_.write("config/config.conf", "[node]\npeer_id = \"0a1b\"\n");
  daemon_.route_json("GET", "/status", R"({"peer_id":"ffff","mountpoint":"/srv/theirs"})");
  daemon_.route("POST", "/shutdown", FakeDaemon::Reply{204, "", ""});
  shims_.add("fusermount3");
  const auto r = run({"stop"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: " + tr("stop_not_running") + "\n");
  const auto reqs = daemon_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/status");
  EXPECT_TRUE(shims_.calls().empty());
}

TEST_F(Unmounting, StopRefusedByDaemonDoesNotSignal) {
  daemon_.route_json("GET", "/status", R"({"mountpoint":"/srv/m"})");
  daemon_.route("POST", "/shutdown", FakeDaemon::Reply{401, "", ""});
  shims_.add("pkill");
  const auto r = run({"stop"});  // no unmount program at all: stop goes on
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with("    0: " + tr("stop_api_err", {"401 Unauthorized"}) + "\n")) << r.err;
  EXPECT_TRUE(shims_.calls().empty());
}

}  // namespace
}  // namespace morvane::cli
