// mount and start against the fake daemon: the passphrase on a
// pseudo-terminal, the key posted, the mount program and daemon as stand-ins.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "cli/commands/commands.h"
#include "cli/commands/key_fixture_test_util.h"
#include "cli/i18n/i18n.h"
#include "cli/test_support.h"

namespace morvane::cli {
namespace {

using namespace testing;

std::string tr(const char* key, std::vector<std::string> args = {}) {
  return i18n::translate(key, std::move(args));
}

const std::string kPrompt = "morvane passphrase: ";

TEST(MountState, MountTableLines) {
  TempDir dir;
  dir.write("mounts",
            "proc /proc proc rw 0 0\r\n"
            "mount_morvane /mnt/own fuse.mount_morvane rw 0 0\n"
            "/dev/sdb1 /mnt/blk fuseblk rw 0 0\n"
            "/dev/sda1 /mnt/disk ext4 rw 0 0\n"
            "x /mnt/notype\n"
            "x /mnt/a\\040b fuse rw 0 0\n");
  const auto table = dir.path() / "mounts";
  using K = MountState::Kind;
  EXPECT_EQ(mount_state("/mnt/own", table).kind, K::OwnFuse);
  EXPECT_EQ(mount_state("/mnt/blk", table).kind, K::OwnFuse);
  EXPECT_EQ(mount_state("/mnt/disk", table).kind, K::Busy);
  EXPECT_EQ(mount_state("/mnt/disk", table).type, "ext4");
  EXPECT_EQ(mount_state("/mnt/notype", table).type, "");
  EXPECT_EQ(mount_state("/mnt/notype", table).kind, K::Busy);
  EXPECT_EQ(mount_state("/mnt/a b", table).kind, K::OwnFuse);  // the table escapes the blank
  EXPECT_EQ(mount_state("/mnt/own/", table).kind, K::NotMounted);
  EXPECT_EQ(mount_state("/mnt/own", dir.path() / "missing").kind, K::NotMounted);
}

class Mounting : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.write("identity/api_token", "tok\n");
    mountpoint_ = (root_.path() / "mnt").string();
    std::filesystem::create_directories(mountpoint_);
    daemon_.route_json("GET", "/status", id_.status_json(mountpoint_));
    daemon_.route("POST", "/session/key", FakeDaemon::Reply{204, "", ""});
    // The mount program stays up and records how it was started.
    shims_.add_script("mount_morvane", "printf '%s %s\\n' \"$MORVANE_SESSION_READY\" \"$MORVANE_TOKEN\" > '" +
                                           (root_.path() / "mount_env").string() + "'\n"
                                           "echo $$ > '" + (root_.path() / "mount_pid").string() +
                                           "'\nexec /bin/sleep 30\n");
  }
  void TearDown() override {
    std::ifstream f(root_.path() / "mount_pid");
    pid_t pid = 0;
    if (f >> pid && pid > 0) ::kill(pid, SIGKILL);
  }
  EnvOverrides env() const {
    return {{"MORVANE_ROOT", root_.path().string()}, {"PATH", shims_.path_env(true)}};
  }
  RunResult mount(const std::vector<TtyStep>& steps) {
    return run_client_tty({"--api", daemon_.url(), "mount"}, env(), steps);
  }
  std::string file(const char* name) const {
    std::ifstream f(root_.path() / name);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  KeyedIdentity id_{"right"};
  TempDir root_;
  ShimDir shims_;
  FakeDaemon daemon_;
  std::string mountpoint_;
};

TEST_F(Mounting, PostsTheDataKeyAndStartsTheMountProgram) {
  const auto r = mount({{kPrompt, "right\n"}});
  EXPECT_EQ(r.status, 0) << r.err << r.tty;
  EXPECT_NE(r.out.find(tr("mount_success", {mountpoint_, ""}).substr(0, 20)), std::string::npos);
  EXPECT_EQ(r.tty.find("right"), std::string::npos);  // typed without echo
  const auto posts = daemon_.requests_to("POST", "/session/key");
  ASSERT_EQ(posts.size(), 1u);
  const auto body = nlohmann::json::parse(posts[0].body);
  EXPECT_EQ(body["key_hex"], id_.data_hex());
  EXPECT_EQ(body["verifier_hex"], "");  // the daemon already knows the verifier
  EXPECT_EQ(posts[0].headers.at("authorization"), "Bearer tok");
  // The mount program talks to the daemon the client was pointed at.
  EXPECT_EQ(shims_.calls(), (std::vector<std::string>{"mount_morvane --mountpoint " + mountpoint_ +
                                                      " --api " + daemon_.url()}));
  EXPECT_EQ(file("mount_env"), "1 tok\n");
}

TEST_F(Mounting, WhichDecidesWhereTheMountProgramIs) {
  shims_.add("which", 0, "  " + (shims_.bin() / "alt_mount").string() + "\n");
  shims_.add_script("alt_mount", "echo $$ > '" + (root_.path() / "mount_pid").string() +
                                     "'\nexec /bin/sleep 30\n");
  root_.write("identity/session.key", id_.data_hex());
  const auto r = mount({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(shims_.calls(), (std::vector<std::string>{"which mount_morvane",
                                                      "alt_mount --mountpoint " + mountpoint_ +
                                                          " --api " + daemon_.url()}));
}

// session.key stands for the passphrase; its key is posted all the same, as
// an unmount since the daemon's start has cleared the daemon's copy.
TEST_F(Mounting, SessionKeyFileSkipsThePassphraseAndPostsItsKey) {
  root_.write("identity/session.key", id_.data_hex() + "\n");
  auto r = mount({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.tty.empty());
  const auto posts = daemon_.requests_to("POST", "/session/key");
  ASSERT_EQ(posts.size(), 1u);
  const auto body = nlohmann::json::parse(posts[0].body);
  EXPECT_EQ(body["key_hex"], id_.data_hex());
  EXPECT_EQ(body["verifier_hex"], "");

  root_.write("identity/session.key", "not a key");
  r = mount({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: session.key has invalid format (must be 64 hex chars)\n");
  EXPECT_EQ(daemon_.requests_to("POST", "/session/key").size(), 1u);
}

TEST_F(Mounting, WrongOrMissingPassphrasePostsNothing) {
  auto r = mount({{kPrompt, "wrong\n"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: " + tr("mount_wrong_passphrase") + "\n");
  r = mount({{kPrompt, "\x04"}});  // end of input
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "Error: Reading passphrase");
  EXPECT_TRUE(daemon_.requests_to("POST", "/session/key").empty());
  EXPECT_TRUE(shims_.calls().empty());
}

// The mount program's own error reaches the user (through logs/mount.log,
// where a running mount's output goes too).
TEST_F(Mounting, MountProgramThatEndsAtOnceFailsWithItsOwnError) {
  std::filesystem::create_directories(root_.path() / "logs");
  root_.write("logs/mount.log", "an earlier run\n");
  shims_.add_script("mount_morvane", "echo 'Error: Daemon not responding at http://x' >&2\nexit 1\n");
  auto r = mount({{kPrompt, "right\n"}});
  EXPECT_EQ(r.status, 1);
  const std::string log = (root_.path() / "logs/mount.log").string();
  EXPECT_EQ(r.err, tr("log_tail", {log}) + "\n    Error: Daemon not responding at http://x\n" +
                       "Error: mount_morvane exited immediately (code Some(1)) \u2014 see " + log + "\n");

  shims_.add("mount_morvane", 0);
  r = mount({{kPrompt, "right\n"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: mount_morvane exited immediately (code Some(0)) \u2014 see " + log + "\n");
}

// Files put in the mount point while the node was stopped would vanish
// under the mount: the mount is refused, saying which and what to do, before
// anything is asked or posted. The node's mark is no such file.
TEST_F(Mounting, MountPointHoldingFilesIsRefused) {
  root_.write("mnt/.morvane-node", "mark\n");
  root_.write("mnt/notes.txt", "mine\n");
  root_.write("mnt/photos/a.jpg", "jpg");
  const auto r = mount({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: " + tr("mount_hides_files", {mountpoint_, "notes.txt, photos"}) + "\n");
  EXPECT_NE(r.err.find("move them elsewhere"), std::string::npos);
  EXPECT_TRUE(r.tty.empty());
  EXPECT_TRUE(daemon_.requests_to("POST", "/session/key").empty());
  EXPECT_TRUE(shims_.calls().empty());
}

TEST_F(Mounting, DaemonFailures) {
  daemon_.route("POST", "/session/key", FakeDaemon::Reply{400, "", "bad"});
  auto r = mount({{kPrompt, "right\n"}});
  EXPECT_EQ(r.err, "Error: Daemon rejected session key: 400 Bad Request\n");

  daemon_.route_json("GET", "/status", R"({"version":"x"})");
  r = mount({});
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "Error: " + tr("ctx_parsing_status"));
  daemon_.route("GET", "/status", FakeDaemon::Reply{500, "", ""});
  r = mount({});
  EXPECT_EQ(r.err, "Error: " + tr("mount_daemon_status_err") + "\n");
  daemon_.set_mode(FakeDaemon::Mode::Close);
  r = mount({});
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "Error: " + tr("mount_daemon_err"));
  EXPECT_EQ(r.status, 1);
}

// start: the daemon stand-in runs until `stop_file` exists, then exits with `code`.
class Starting : public Mounting {
 protected:
  void daemon_stub(int code) {
    // Gives up after about 30 s, so a failed test leaves nothing running.
    shims_.add_script("morvane-daemon", "n=0; while [ ! -e '" + stop_file() +
                                            "' ] && [ $n -lt 600 ]; do /bin/sleep 0.05; n=$((n+1)); done\nexit " +
                                            std::to_string(code) + "\n");
  }
  std::string stop_file() const { return (root_.path() / "stop").string(); }
  RunResult start(const std::vector<TtyStep>& steps) {
    return run_client_tty({"start", "--api", daemon_.addr()}, env(), steps);
  }
};

TEST_F(Starting, ReadyThenUnlocksWithTheDataKeyMountsAndFollowsTheDaemon) {
  daemon_stub(0);
  // The mount program ends the daemon stand-in once it has been started.
  shims_.add_script("mount_morvane", ": > '" + stop_file() + "'\nexit 0\n");
  const auto r = start({{kPrompt, "right\n"}});
  EXPECT_EQ(r.status, 0) << r.out << r.err << r.tty;
  EXPECT_NE(r.out.find(tr("start_ready")), std::string::npos);
  EXPECT_NE(r.out.find(tr("start_api", {daemon_.addr()})), std::string::npos);
  EXPECT_NE(r.out.find(mountpoint_), std::string::npos);
  const auto calls = shims_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], "morvane-daemon --listen 0.0.0.0:7474 --api " + daemon_.addr());
  EXPECT_EQ(calls[1], "mount_morvane --mountpoint " + mountpoint_ + " --api http://" + daemon_.addr());
  // The data key, not the passphrase key: what mount and session.key give too.
  const auto posts = daemon_.requests_to("POST", "/session/key");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(posts[0].body)["key_hex"], id_.data_hex());
}

TEST_F(Starting, MountFailureOnlyWarnsAndTheDaemonsEndDecides) {
  daemon_stub(3);
  // The second status request is the mount step's: let the daemon end then.
  daemon_.route("GET", "/status", [this](const FakeDaemon::Request&) {
    if (daemon_.requests_to("GET", "/status").size() >= 2) std::ofstream touch(stop_file());
    return FakeDaemon::Reply{200, "application/json", id_.status_json(mountpoint_)};
  });
  const auto r = start({{kPrompt, "wrong\n"}});
  EXPECT_EQ(r.status, 1);
  // The reason's own full stop is not doubled by the warning's.
  std::string reason = tr("mount_wrong_passphrase");
  ASSERT_EQ(reason.back(), '.');
  reason.pop_back();
  EXPECT_NE(r.err.find(tr("start_mount_warning", {reason})), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(".."), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Error: " + tr("start_exited", {"exit status: 3"})), std::string::npos);
  EXPECT_TRUE(daemon_.requests_to("POST", "/session/key").empty());
  EXPECT_EQ(shims_.calls().size(), 1u);  // no mount program
}

TEST_F(Starting, MissingMountpointWarns) {
  daemon_stub(0);
  const std::string missing = (root_.path() / "no-such-dir").string();
  daemon_.route("GET", "/status", [this, missing](const FakeDaemon::Request&) {
    if (daemon_.requests_to("GET", "/status").size() >= 2) std::ofstream touch(stop_file());
    return FakeDaemon::Reply{200, "application/json", R"({"mountpoint":")" + missing + R"("})"};
  });
  const auto r = start({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(tr("start_no_mountpoint", {missing})), std::string::npos);
}

// With session.key the daemon unlocks and mounts the node itself: start
// neither asks for the passphrase nor starts a second mount program.
TEST_F(Starting, SessionKeyLeavesUnlockAndMountToTheDaemon) {
  daemon_stub(0);
  root_.write("identity/session.key", id_.data_hex());
  daemon_.route("GET", "/status", [this](const FakeDaemon::Request&) {
    if (daemon_.requests_to("GET", "/status").size() >= 2) std::ofstream touch(stop_file());
    return FakeDaemon::Reply{200, "application/json", id_.status_json(mountpoint_)};
  });
  const auto r = start({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.tty.find(kPrompt), std::string::npos) << r.tty;
  EXPECT_NE(r.out.find(tr("start_unlocks_itself", {mountpoint_})), std::string::npos) << r.out;
  EXPECT_TRUE(daemon_.requests_to("POST", "/session/key").empty());
  EXPECT_EQ(shims_.calls().size(), 1u);  // the daemon only
  EXPECT_EQ(r.err, "");
}

// A mount point holding files: start warns and mounts nothing itself; with
// session.key it leaves the mount to the daemon, whose own mount sets the
// files aside and says where.
TEST_F(Starting, MountPointHoldingFilesWarnsAndMountsNothing) {
  daemon_stub(0);
  root_.write("mnt/left-while-stopped.txt", "x");
  daemon_.route("GET", "/status", [this](const FakeDaemon::Request&) {
    if (daemon_.requests_to("GET", "/status").size() >= 2) std::ofstream touch(stop_file());
    return FakeDaemon::Reply{200, "application/json", id_.status_json(mountpoint_)};
  });
  const std::string warning =
      tr("start_mount_warning", {tr("mount_hides_files", {mountpoint_, "left-while-stopped.txt"})});
  auto r = start({});
  EXPECT_EQ(r.status, 0) << r.out << r.err << r.tty;
  EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;
  EXPECT_EQ(r.tty.find(kPrompt), std::string::npos);
  EXPECT_EQ(shims_.calls().size(), 1u);  // the daemon only

  root_.write("identity/session.key", id_.data_hex());
  std::filesystem::remove(stop_file());
  r = start({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find(warning), std::string::npos) << r.err;
  EXPECT_NE(r.out.find(tr("start_unlocks_itself", {mountpoint_})), std::string::npos) << r.out;
  EXPECT_TRUE(daemon_.requests_to("POST", "/session/key").empty());
}

// This node's daemon already answers on the address: nothing is started.
TEST_F(Starting, SecondStartSaysTheDaemonRuns) {
  daemon_stub(0);
  root_.write("config/config.conf", "[node]\npeer_id = \"" + id_.peer_id + "\"\n");
  const auto r = start({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: " + tr("start_already_answering", {daemon_.addr()}) + "\n");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(shims_.calls().empty());
}

// start in-process with short bounds, the daemon a stand-in on PATH.
class StartingInProcess : public ::testing::Test {
 protected:
  StartingInProcess() : scoped_root_(root_.path().string()) {
    root_.write("identity/api_token", "tok\n");
    std::filesystem::create_directories(root_.path() / "logs");
    old_path_ = std::getenv("PATH");
    setenv("PATH", shims_.path_env(true).c_str(), 1);
  }
  ~StartingInProcess() override { setenv("PATH", old_path_.c_str(), 1); }
  std::string start(const StartTiming& timing) {
    try {
      run_start_with(morvane::testing::real_env(), core::env::NodeLayout::under(root_.path()), "0.0.0.0:7474", daemon_.addr(),
                     timing, out_, err_);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  TempDir root_;
  core::testing::ScopedRoot scoped_root_;
  ShimDir shims_;
  FakeDaemon daemon_;
  std::string old_path_;
  std::ostringstream out_, err_;
};

// A daemon that ends during start-up (a port taken, a bad config) is
// reported at once with its status and what it logged, not after the wait.
TEST_F(StartingInProcess, DaemonEndingDuringStartUpIsReportedAtOnce) {
  daemon_.set_mode(FakeDaemon::Mode::Close);
  root_.write("logs/daemon.log", "line of an earlier run\n");
  shims_.add_script("morvane-daemon", "echo 'ERROR Binding API: Address already in use' >> '" +
                                          (root_.path() / "logs/daemon.log").string() + "'\nexit 7\n");
  StartTiming timing;
  timing.attempts = 3;
  timing.interval = std::chrono::seconds(20);  // far longer than the test may take
  EXPECT_EQ(start(timing), tr("start_exited", {"exit status: 7"}));
  EXPECT_EQ(err_.str(), tr("log_tail", {(root_.path() / "logs/daemon.log").string()}) +
                            "\n    ERROR Binding API: Address already in use\n");
  EXPECT_EQ(out_.str().find(tr("start_ready")), std::string::npos);
}

// Another node's daemon answering on the address is no readiness.
TEST_F(StartingInProcess, AnotherNodesAnswerIsNotReadiness) {
  KeyedIdentity other("x");
  other.peer_id = std::string(64, 'b');
  root_.write("config/config.conf", "[node]\npeer_id = \"" + std::string(64, 'c') + "\"\n");
  daemon_.route_json("GET", "/status", other.status_json("/mnt/x"));
  shims_.add_script("morvane-daemon", "exec /bin/sleep 30\n");
  StartTiming timing;
  timing.attempts = 5;
  timing.interval = std::chrono::milliseconds(5);
  EXPECT_EQ(start(timing), tr("start_timeout"));
  EXPECT_FALSE(daemon_.requests_to("GET", "/status").empty());
  EXPECT_EQ(out_.str().find(tr("start_ready")), std::string::npos);
  int status = 0;
  ASSERT_GT(::waitpid(-1, &status, 0), 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(StartTimeout, NoTokenNoReadinessDaemonKilled) {
  TempDir root, cwd;
  ShimDir shims;
  // A program under the working directory is never taken for the daemon.
  cwd.write("target/release/morvane-daemon", "#!/bin/sh\nexit 0\n");
  std::filesystem::permissions(cwd.path() / "target/release/morvane-daemon",
                               std::filesystem::perms::owner_all);
  shims.add_script("morvane-daemon", "exec /bin/sleep 30\n");
  core::testing::ScopedRoot scoped_root(root.path().string());
  const std::string old_path = std::getenv("PATH");
  setenv("PATH", shims.path_env(true).c_str(), 1);
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(cwd.path());
  StartTiming timing;
  timing.attempts = 20;
  timing.interval = std::chrono::milliseconds(5);
  std::ostringstream out, err;
  try {
    run_start_with(morvane::testing::real_env(), core::env::NodeLayout::under(root.path()), "0.0.0.0:7474",
                   "127.0.0.1:" + std::to_string(closed_port()), timing, out, err);
    ADD_FAILURE() << "start succeeded";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), tr("start_timeout"));
  }
  std::filesystem::current_path(old_cwd);
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_NE(out.str().find(tr("start_waiting", {"10"})), std::string::npos);
  EXPECT_NE(out.str().find(tr("start_waiting", {"20"})), std::string::npos);
  EXPECT_EQ(shims.calls().size(), 1u);  // the stand-in on PATH, not ./target
  int status = 0;
  ASSERT_GT(::waitpid(-1, &status, 0), 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

}  // namespace
}  // namespace morvane::cli
