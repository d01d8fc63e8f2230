#include "daemon/node/automount.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <sstream>
#include <thread>
#include <vector>

#include "core/paths.h"
#include "daemon/node/services.h"
#include "daemon/logging/log_capture.h"
#include "testing/temp_root.h"

namespace morvane::daemon {
namespace {

namespace fs = std::filesystem;

using testing::read_text;
using testing::TempRoot;
using testing::write_text;

TEST(SessionKeyText, Forms) {
  const std::string hex(64, 'a');
  core::Key aa;
  aa.fill(0xaa);
  EXPECT_EQ(parse_session_key_text(hex + "\n"), aa);
  EXPECT_EQ(parse_session_key_text("  " + std::string(64, 'A') + "\r\n"), aa);
  EXPECT_FALSE(parse_session_key_text(std::string(62, 'a')));
  EXPECT_FALSE(parse_session_key_text(std::string(63, 'a') + "g"));
  EXPECT_FALSE(parse_session_key_text(""));
}

// The services the automatic start takes, over the node directory `root`,
// with the blocking pool of the test's own runtime `rt`: a pool thread still
// unwinding a finished job holds a copy of `rt`'s executor, so the pool must
// be joined before `rt` is gone, as ~Runtime does for its own pool.
AutostartDeps deps_over(const TempRoot& root, SessionKeys& keys, Runtime& rt) {
  return AutostartDeps{morvane::testing::real_env(), root.layout(), keys, rt.node_runtime(), nullptr};
}

// Runs run_autostart to its end against fresh session keys.
std::optional<core::SecretKey> run_autostart_with(const TempRoot& root,
                                                  const std::string& mountpoint,
                                                  std::optional<core::Key> preset = {}) {
  Runtime rt(2, 2);
  SessionKeys keys;
  if (preset) keys.set(*preset);
  rt.block_on(run_autostart(mountpoint, std::string(64, 't'), deps_over(root, keys, rt)));
  return keys.copy();
}

TEST(Autostart, NoSessionKeyDoesNothing) {
  TempRoot root;
  LogCapture logs;
  EXPECT_FALSE(run_autostart_with(root, "/nonexistent"));
  EXPECT_EQ(logs.text(), "");
}

TEST(Autostart, InvalidKeyIsIgnored) {
  TempRoot root;
  LogCapture logs;
  write_text(root.layout().session_key_path(), std::string(62, 'a'));
  EXPECT_FALSE(run_autostart_with(root, "/nonexistent"));
  EXPECT_NE(logs.text().find("[autostart] session.key has invalid format (must be 64 hex chars)"),
            std::string::npos);
}

// session.key is read only as a small regular file: a link, a FIFO (which
// would block the read for good) or a huge file is refused with the reason.
TEST(Autostart, KeyFileMustBeASmallRegularFile) {
  struct Case {
    const char* name;
    void (*make)(const fs::path& key, const fs::path& dir);
    const char* reason;
  };
  const Case cases[] = {
      {"link",
       [](const fs::path& key, const fs::path& dir) {
         write_text(dir / "elsewhere", std::string(64, 'a'));
         fs::create_symlink(dir / "elsewhere", key);
       },
       "Too many levels of symbolic links"},
      {"fifo", [](const fs::path& key, const fs::path&) { ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0); },
       "Invalid argument"},
      {"huge",
       [](const fs::path& key, const fs::path&) {
         write_text(key, std::string(64, 'a') + std::string(core::env::kMaxSmallFile, ' '));
       },
       "File too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    LogCapture logs;
    fs::create_directories(root.layout().identity_dir());
    c.make(root.layout().session_key_path(), root.dir());
    EXPECT_FALSE(run_autostart_with(root, "/nonexistent"));
    EXPECT_NE(logs.text().find(std::string("[autostart] Cannot read session.key: ") + c.reason),
              std::string::npos)
        << logs.text();
  }
}

TEST(Autostart, KeyReplacesHeldKeyAndMissingMountpointIsSkipped) {
  TempRoot root;
  LogCapture logs;
  write_text(root.layout().session_key_path(), std::string(64, 'B') + "\n");
  core::Key old;
  old.fill(0x11);
  auto key = run_autostart_with(root, "/nonexistent/mnt \"x\"", old);
  ASSERT_TRUE(key);
  core::Key bb;
  bb.fill(0xbb);
  EXPECT_EQ(key->get(), bb);
  const std::string text = logs.text();
  EXPECT_NE(text.find("[autostart] Session key loaded from session.key"), std::string::npos);
  EXPECT_NE(text.find("[autostart] Mountpoint \"/nonexistent/mnt \\\"x\\\"\" does not exist"),
            std::string::npos);
}

TEST(Autostart, SpawnsHelperWithArgumentVector) {
  TempRoot root;
  // A stand-in mount program that records its arguments and environment.
  const auto helper = root.dir() / "fake_mount";
  const auto out = root.dir() / "out.txt";
  write_text(helper, "#!/bin/sh\nprintf '%s|%s|%s|%s\\n' \"$1\" \"$2\" \"$MORVANE_TOKEN\" "
                     "\"$MORVANE_SESSION_READY\" > '" + out.string() + "'\n");
  std::filesystem::permissions(helper, std::filesystem::perms(0700));
  const std::string mnt = "/mnt/with space;$(touch " + (root.dir() / "pwned").string() + ")";
  pid_t pid = spawn_mount_helper(morvane::testing::real_env(), helper.string(), mnt, "tok");
  ASSERT_GT(pid, 0);
  // The child is reaped by the daemon: its process entry goes away.
  for (int i = 0; i < 500 && ::kill(pid, 0) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(::kill(pid, 0), 0) << "child left as a zombie";
  EXPECT_EQ(read_text(out), "--mountpoint|" + mnt + "|tok|1\n");
  EXPECT_FALSE(std::filesystem::exists(root.dir() / "pwned"));
}

// The mount program gets the standard descriptors and nothing else of the
// daemon's, even what the daemon opened without close-on-exec (as Asio's
// sockets are): it must not keep the daemon's ports once the daemon is gone.
TEST(Autostart, MountProgramInheritsNoDescriptorAboveTwo) {
  TempRoot root;
  const auto helper = root.dir() / "fake_mount";
  write_text(helper, "#!/bin/sh\nexec sleep 30\n");
  fs::permissions(helper, fs::perms(0700));
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(sock, 1), 0);
  const int file = ::open(helper.c_str(), O_RDONLY);
  ASSERT_GE(file, 0);

  const pid_t pid = spawn_mount_helper(morvane::testing::real_env(), helper.string(), "/mnt", "tok");
  ::close(sock);
  ::close(file);
  ASSERT_GT(pid, 0);
  // Once the script has become `sleep`, the descriptors are the program's.
  const fs::path proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (int i = 0; i < 500 && fs::read_symlink(proc / "exe", ec).filename() != "sleep"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(fs::read_symlink(proc / "exe", ec).filename(), "sleep");
  // The loader and the C library open and close files of their own while
  // `sleep` starts, so a descriptor may show up for a moment; one inherited
  // from the daemon stays for the program's life.
  const auto descriptors_above_two = [&] {
    std::vector<std::string> fds;
    for (const auto& e : fs::directory_iterator(proc / "fd", ec)) {
      const std::string fd = e.path().filename().string();
      std::error_code link_ec;
      const auto target = fs::read_symlink(e.path(), link_ec);
      if (std::stoi(fd) > 2 && !link_ec) fds.push_back(fd + " -> " + target.string());
    }
    return fds;
  };
  std::vector<std::string> open_fds = descriptors_above_two();
  for (int i = 0; i < 200 && !open_fds.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    open_fds = descriptors_above_two();
  }
  ::kill(pid, SIGKILL);
  EXPECT_EQ(open_fds, std::vector<std::string>{});
}

// The mount program is told the daemon's own API address, which need not be
// its default one.
TEST(Autostart, PassesTheApiAddress) {
  TempRoot root;
  const auto helper = root.dir() / "fake_mount";
  const auto out = root.dir() / "out.txt";
  write_text(helper, "#!/bin/sh\necho \"$@\" > '" + out.string() + ".tmp' && mv '" + out.string() +
                         ".tmp' '" + out.string() + "'\n");
  fs::permissions(helper, fs::perms(0700));
  spawn_mount_helper(morvane::testing::real_env(), helper.string(), "/mnt/x", "tok", "http://127.0.0.1:9000");
  for (int i = 0; i < 500 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(read_text(out), "--mountpoint /mnt/x --api http://127.0.0.1:9000\n");
}

// A mount of this node still there (the daemon restarted under it) is not
// stacked on: the key is loaded, no second mount program starts.
TEST(Autostart, NodesMountAlreadyThereIsLeftAsItIs) {
  TempRoot root;
  LogCapture logs;
  write_text(root.layout().session_key_path(), std::string(64, 'c'));
  const auto mnt = root.dir() / "mnt";
  fs::create_directories(mnt);
  const auto table = root.dir() / "mounts";
  write_text(table, "proc /proc proc rw 0 0\nmorvane " + mnt.string() + " fuse rw 0 0\n");
  Runtime rt(2, 2);
  SessionKeys keys;
  // The helper named would fail loudly in the log if it were started.
  rt.block_on(run_autostart(mnt.string(), std::string(64, 't'), deps_over(root, keys, rt), "http://127.0.0.1:1",
                            table));
  EXPECT_TRUE(keys.copy());
  const std::string text = logs.text();
  EXPECT_NE(text.find("is already mounted"), std::string::npos) << text;
  EXPECT_EQ(text.find("started (pid="), std::string::npos) << text;
  EXPECT_EQ(text.find("Failed to spawn"), std::string::npos) << text;
}

// run_autostart over a node with session.key, a mount table fixture and a
// stand-in mount program on the search path that records its arguments and
// then fails with its own words.
class AutostartPlace : public ::testing::Test {
 protected:
  AutostartPlace() {
    write_text(root_.layout().session_key_path(), std::string(64, 'c'));
    real_ = fs::canonical(root_.dir()).string();
    fs::create_directories(real_ + "/data/mnt");
    fs::create_directories(root_.layout().logs_dir());
    fs::create_directories(real_ + "/bin");
    write_text(real_ + "/bin/mount_morvane", "#!/bin/sh\necho \"$@\" > '" + real_ +
                                                "/args'\necho 'Error: FUSE mount failed' >&2\nexit 1\n");
    fs::permissions(real_ + "/bin/mount_morvane", fs::perms(0700));
    old_path_ = std::getenv("PATH");
    ::setenv("PATH", (real_ + "/bin:" + old_path_).c_str(), 1);
    write_text(real_ + "/mounts", "proc /proc proc rw 0 0\n");
  }
  ~AutostartPlace() override { ::setenv("PATH", old_path_.c_str(), 1); }
  // The daemon's log of an automatic start on `mountpoint`.
  std::string run(const std::string& mountpoint) {
    LogCapture logs;
    Runtime rt(2, 2);
    SessionKeys keys;
    AutostartDeps deps = deps_over(root_, keys, rt);
    deps.peer_id = "0a1b";
    deps.mount_settle = std::chrono::minutes(5);  // the stand-in ends at once: no wait that long
    rt.block_on(run_autostart(mountpoint, std::string(64, 't'), deps, "http://127.0.0.1:1", real_ + "/mounts"));
    return logs.text();
  }
  TempRoot root_;
  std::string real_, old_path_;
};

// Files in the mount point are moved into the node's set-aside folder
// (the mark stays) and the mount program is started; the log says where
// they went. Where they cannot be moved, nothing is mounted over them and
// the log says what to do.
TEST_F(AutostartPlace, FilesInTheMountPointAreSetAsideBeforeTheMount) {
  write_text(real_ + "/data/mnt/left.txt", "x");
  write_text(real_ + "/data/mnt/.morvane-node", "mark\n");
  std::string text = run(real_ + "/data/mnt");
  const fs::path aside = root_.layout().set_aside_dir();
  std::vector<fs::path> folders;
  for (const auto& e : fs::directory_iterator(aside)) folders.push_back(e.path());
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(read_text(folders[0] / "left.txt"), "x");
  EXPECT_TRUE(fs::exists(real_ + "/data/mnt/.morvane-node"));
  EXPECT_FALSE(fs::exists(real_ + "/data/mnt/left.txt"));
  EXPECT_NE(text.find("Moved 1 item(s) found in \"" + real_ + "/data/mnt\" (left.txt) to " + folders[0].string() +
                      ": a mount would have hidden them"),
            std::string::npos)
      << text;
  EXPECT_TRUE(fs::exists(real_ + "/args"));

  // The set-aside folder cannot be made (a file in its place).
  fs::remove(real_ + "/args");
  fs::remove_all(aside);
  write_text(aside, "in the way");
  write_text(real_ + "/data/mnt/left.txt", "y");
  text = run(real_ + "/data/mnt");
  EXPECT_NE(text.find("Could not move 1 item(s) out of \"" + real_ + "/data/mnt\""), std::string::npos) << text;
  EXPECT_NE(text.find("move them elsewhere, then run 'morvane mount'"), std::string::npos) << text;
  EXPECT_EQ(read_text(real_ + "/data/mnt/left.txt"), "y");
  EXPECT_EQ(text.find("started (pid="), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(real_ + "/args"));
}

// The node's mount reached through a linked folder is already there; another
// node's or another filesystem is not stacked on either, and the log says so.
TEST_F(AutostartPlace, MountsThereAreFoundThroughLinksAndNotStackedOn) {
  fs::create_directory_symlink(real_ + "/data", real_ + "/home");
  write_text(real_ + "/mounts", "morvane:0a1b " + real_ + "/data/mnt fuse rw 0 0\n");
  std::string text = run(real_ + "/home/mnt");
  EXPECT_NE(text.find("is already mounted"), std::string::npos) << text;
  write_text(real_ + "/mounts", "morvane:ffee " + real_ + "/data/mnt fuse rw 0 0\n");
  text = run(real_ + "/home/mnt");
  EXPECT_NE(text.find("is the mount point of another morvane node"), std::string::npos) << text;
  EXPECT_EQ(text.find("is already mounted"), std::string::npos) << text;
  write_text(real_ + "/mounts", "tmpfs " + real_ + "/data/mnt tmpfs rw 0 0\n");
  text = run(real_ + "/home/mnt");
  EXPECT_NE(text.find("is already in use by another filesystem (tmpfs)"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(real_ + "/args"));
}

// A mount point that is itself a link is mounted where it leads; a mount
// program that fails at once has its own words in the daemon's log.
TEST_F(AutostartPlace, LinkIsFollowedAndAFailedMountIsLogged) {
  fs::create_directory_symlink(real_ + "/data/mnt", real_ + "/nas");
  const std::string text = run(real_ + "/nas");
  EXPECT_NE(text.find("leads to \"" + real_ + "/data/mnt\""), std::string::npos) << text;
  EXPECT_EQ(read_text(real_ + "/args"), "--mountpoint " + real_ + "/data/mnt --api http://127.0.0.1:1\n");
  EXPECT_NE(text.find("mount_morvane ended at once (code 1), \"" + real_ + "/nas\" is not mounted: "
                      "Error: FUSE mount failed (see " + (root_.layout().logs_dir() / "mount.log").string() + ")"),
            std::string::npos)
      << text;
}

TEST(Autostart, SpawnFailureNamesProgram) {
  EXPECT_THROW(spawn_mount_helper(morvane::testing::real_env(), "/nonexistent/mount_morvane", "/mnt", "t"), std::system_error);
}

}  // namespace
}  // namespace morvane::daemon
