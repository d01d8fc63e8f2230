// The built client and mount program against a real daemon: files pushed,
// listed, pulled back bit-exact and removed; files written through a FUSE
// mount read back through the client and the mount.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/daemon_process.h"
#include "testing/random_data.h"
#include "testing/run_program.h"
#include "testing/fuse_checks.h"
#include "testing/temp_root.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using morvane::testing::random_text;
using morvane::testing::read_text;
using morvane::testing::fuse_usable;
using morvane::testing::spawn_mount_program;
using morvane::testing::unmount_and_reap;
using morvane::testing::wait_mounted;
using morvane::testing::RunResult;
using morvane::testing::write_text;


// A started daemon holding a session key, and the client pointed at it.
class ClientAgainstDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_.start();
    // What the client's unlock step posts: the 32-byte data key in hex.
    const auto reply = daemon_.call("POST", "/session/key",
                                    "{\"key_hex\":\"" + std::string(64, '7') + "\"}", true);
    ASSERT_EQ(reply.status, 204) << reply.body;
    work_ = daemon_.root() / "work";
    fs::create_directories(work_);
  }

  std::string api_url() const { return "http://127.0.0.1:" + std::to_string(daemon_.api_port()); }

  RunResult client(std::vector<std::string> args) {
    args.insert(args.begin(), {"--api", api_url()});
    return morvane::testing::run_program(
        MORVANE_CLIENT_BINARY, args,
        {{"MORVANE_ROOT", daemon_.root().string()}, {"NO_COLOR", "1"}, {"LC_ALL", std::nullopt},
         {"LANG", std::nullopt}, {"LANGUAGE", std::nullopt}});
  }

  morvane::testing::DaemonProcess daemon_{MORVANE_DAEMON_PATH};
  fs::path work_;
};

TEST_F(ClientAgainstDaemon, PushListPullAndRemove) {
  const std::string small = "a few bytes\n";
  const std::string big = random_text((9 << 20) + 123, 5);  // three 4 MiB chunks, the last short
  write_text(work_ / "small.txt", small);
  write_text(work_ / "big.bin", big);

  auto r = client({"push", (work_ / "small.txt").string(), "--path", "small.txt"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = client({"push", (work_ / "big.bin").string(), "--path", "big.bin"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  r = client({"ls"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("small.txt"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("big.bin"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("9.0 MB"), std::string::npos) << r.out;

  for (const auto& [virtual_path, content] :
       std::vector<std::pair<std::string, std::string>>{{"small.txt", small}, {"big.bin", big}}) {
    const fs::path dest = work_ / "out" / fs::path(virtual_path).filename();
    fs::create_directories(dest.parent_path());
    r = client({"pull", virtual_path, "--dest", dest.string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(read_text(dest) == content) << virtual_path << " came back different";
  }

  r = client({"rm", "small.txt"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = client({"ls"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("small.txt"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("big.bin"), std::string::npos) << r.out;

  // A missing path: the client's own text and a failed exit, no file left.
  r = client({"pull", "small.txt", "--dest", (work_ / "gone.txt").string()});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("Download failed ("), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(work_ / "gone.txt"));
}

// The mount program run on a directory of the daemon's root against the real
// daemon, the session key already posted.
class MountAgainstDaemon : public ClientAgainstDaemon {
 protected:
  void SetUp() override {
    if (!fuse_usable()) GTEST_SKIP() << "FUSE is not usable here (/dev/fuse or fusermount3)";
    ClientAgainstDaemon::SetUp();
    mnt_ = daemon_.root() / "mnt";
    fs::create_directories(mnt_);
  }
  void TearDown() override {
    if (pid_ > 0) unmount();
  }

  void mount() {
    pid_ = spawn_mount_program(MORVANE_MOUNT_BINARY, mnt_, api_url(), daemon_.root());
    ASSERT_GT(pid_, 0) << "the mount program did not start";
    ASSERT_TRUE(wait_mounted(mnt_, std::chrono::seconds(30))) << "the mount did not appear";
  }
  // Unmounts as `morvane umount` does and waits for the program to end.
  int unmount() {
    const int status = unmount_and_reap(mnt_, pid_, std::chrono::seconds(30));
    pid_ = -1;
    return status;
  }
  int sh(const std::string& cmd) { return std::system(("cd '" + mnt_.string() + "' && " + cmd).c_str()); }

  fs::path mnt_;
  pid_t pid_ = -1;
};

TEST_F(MountAgainstDaemon, WritesReachTheDaemonAndOverwritesReadBack) {
  mount();
  const std::string text = random_text(5 << 20, 9);  // more than one chunk
  write_text(work_ / "in.bin", text);
  ASSERT_EQ(sh("cp '" + (work_ / "in.bin").string() + "' f.bin && echo first line > note.txt"), 0);

  // Through the client: the bytes the mount handed over on close.
  auto r = client({"pull", "f.bin", "--dest", (work_ / "f.out").string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(read_text(work_ / "f.out") == text) << "f.bin came back different";

  // A shorter overwrite keeps none of the old tail, after a remount too.
  ASSERT_EQ(sh("echo x > note.txt"), 0);
  EXPECT_EQ(read_text(mnt_ / "note.txt"), "x\n");
  EXPECT_EQ(unmount(), 0);
  mount();
  EXPECT_EQ(read_text(mnt_ / "note.txt"), "x\n");
  EXPECT_TRUE(read_text(mnt_ / "f.bin") == text) << "f.bin reads back different";
  r = client({"pull", "note.txt", "--dest", (work_ / "note.out").string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(read_text(work_ / "note.out"), "x\n");
}

}  // namespace
