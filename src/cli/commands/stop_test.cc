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

TEST_F(Unmounting, UmountWithGivenMountpointNeedsNoDaemon) {
  shims_.add("fusermount3");
  daemon_.set_mode(FakeDaemon::Mode::Close);
  const auto r = run({"umount", "--mountpoint", "/mnt/x y"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, tr("umount_success", {"/mnt/x y"}) + "\n");
  EXPECT_EQ(shims_.calls(), (Calls{"fusermount3 -u /mnt/x y"}));
  EXPECT_TRUE(daemon_.requests().empty());
}

TEST_F(Unmounting, UmountFallsBackOnlyWhenFusermount3IsMissing) {
  daemon_.route_json("GET", "/status", R"({"mountpoint":"/srv/m"})");
  shims_.add("fusermount");
  auto r = run({"umount"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(shims_.calls(), (Calls{"fusermount -u /srv/m"}));

  shims_.add("fusermount3", 1);  // runs and fails: fusermount is not tried
  r = run({"umount"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: " + tr("umount_failed", {"/srv/m", "Some(1)"}) + "\n");
  EXPECT_EQ(shims_.calls().back(), "fusermount3 -u /srv/m");
  EXPECT_EQ(shims_.calls().size(), 2u);
}

TEST_F(Unmounting, UmountErrors) {
  // Neither unmount program: the missing-package text over the system error.
  auto r = run({"umount", "--mountpoint", "/m"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "Error: " + tr("umount_fuse_missing"));
  EXPECT_NE(r.err.find("Caused by:"), std::string::npos);

  daemon_.route("GET", "/status", FakeDaemon::Reply{500, "text/plain", "boom"});
  r = run({"umount"});
  EXPECT_EQ(r.err, "Error: " + tr("umount_not_responding") + "\n");

  daemon_.set_mode(FakeDaemon::Mode::Close);
  r = run({"umount"});
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "Error: " + tr("umount_querying_err"));

  // A status without a mount point: the default one.
  daemon_.set_mode(FakeDaemon::Mode::Answer);
  daemon_.route_json("GET", "/status", R"({"mountpoint":7})");
  shims_.add("fusermount3");
  r = run({"umount"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(shims_.calls().back(), "fusermount3 -u /mnt/morvane");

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
