// The built client and mount program against a real daemon: files pushed,
// listed, pulled back bit-exact and removed; files written through a FUSE
// mount read back through the client and the mount.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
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
using morvane::testing::mounted_at;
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
    set_session_key();
    work_ = daemon_.root() / "work";
    fs::create_directories(work_);
  }

  // What the client's unlock step posts: the 32-byte data key in hex. A
  // restarted daemon, or one whose mount has ended, needs it again.
  void set_session_key() {
    const auto reply = daemon_.call("POST", "/session/key",
                                    "{\"key_hex\":\"" + std::string(64, '7') + "\"}", true);
    ASSERT_EQ(reply.status, 204) << reply.body;
  }

  std::string api_url() const { return "http://127.0.0.1:" + std::to_string(daemon_.api_port()); }

  // The built mount program is found on the search path, as an installed one is.
  RunResult client(std::vector<std::string> args) {
    args.insert(args.begin(), {"--api", api_url()});
    const char* path = std::getenv("PATH");
    return morvane::testing::run_program(
        MORVANE_CLIENT_BINARY, args,
        {{"MORVANE_ROOT", daemon_.root().string()}, {"NO_COLOR", "1"}, {"LC_ALL", std::nullopt},
         {"LANG", std::nullopt}, {"LANGUAGE", std::nullopt},
         {"PATH", fs::path(MORVANE_MOUNT_BINARY).parent_path().string() + (path ? std::string(":") + path : "")}});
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
  // No peer: every shard stays on this machine, and the owner is told.
  EXPECT_NE(r.err.find("Warning: small.txt would be lost with this machine"), std::string::npos) << r.err;
  r = client({"push", (work_ / "big.bin").string(), "--path", "big.bin"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = client({"status", "sync"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("2 file(s) would be lost with this machine"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("No peer runs on another machine"), std::string::npos) << r.out;
  r = client({"status"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  Key:       loaded\n"), std::string::npos) << r.out;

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

  // A missing path: said to be not stored, with a pointer to ls; no file left.
  r = client({"pull", "small.txt", "--dest", (work_ / "gone.txt").string()});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.err, "Error: Not stored: small.txt ('morvane ls' lists what the store holds)\n");
  EXPECT_FALSE(fs::exists(work_ / "gone.txt"));
}

// What a user meets with ordinary paths, folders and empty files: folder
// sizes and listings, files counted safe only once they outlive this
// machine, one used figure and one version in every report.
TEST_F(ClientAgainstDaemon, FoldersEmptyFilesAndReports) {
  write_text(work_ / "empty.txt", "");
  write_text(work_ / "b.txt", std::string(300, 'b'));
  write_text(work_ / "d.txt", std::string(700, 'd'));
  for (const auto& [local, stored] : std::vector<std::pair<std::string, std::string>>{
           {"empty.txt", "empty.txt"}, {"b.txt", "a/b.txt"}, {"d.txt", "a/c/d.txt"}}) {
    auto r = client({"push", (work_ / local).string(), "--path", stored});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  auto r = client({"push", work_.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: " + work_.string() + " is a directory: push and pull move one file at a time\n");

  r = client({"ls"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("    1000 B  "), std::string::npos) << r.out;  // a: 300 + 700
  r = client({"ls", "a"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("     300 B  "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  a/b.txt\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  a/c\n"), std::string::npos) << r.out;

  // Without a peer nothing outlives this machine, an empty file included:
  // no manifest copy elsewhere names it.
  r = client({"status", "sync"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Files:  0 / 3 recoverable"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  Manifest: on no peer"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("    2 file(s): a chunk rebuilds only with shards on this machine\n"
                       "    1 file(s): no manifest copy on a peer names it yet\n"),
            std::string::npos)
      << r.out;

  // One meaning for the quota: what is hosted for other nodes (nothing on a
  // node without peers); the owner's own shards here on a line of their own,
  // the same figure in status and quota show.
  const auto between = [](const std::string& text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    if (at == std::string::npos) return std::string();
    const auto start = at + from.size();
    return text.substr(start, text.find(to, start) - start);
  };
  r = client({"status"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Quota:     0 B / "), std::string::npos) << r.out;
  const std::string own = between(r.out, "Own data:  ", " on this disk");
  EXPECT_FALSE(own.empty()) << r.out;
  EXPECT_NE(own, "0 B") << r.out;
  const auto version = client({"-V"});
  ASSERT_EQ(version.status, 0);
  ASSERT_TRUE(version.out.starts_with("morvane ")) << version.out;
  EXPECT_NE(r.out.find("morvane v" + version.out.substr(8)), std::string::npos) << r.out << version.out;
  r = client({"quota", "show"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("] 0 B / "), std::string::npos) << r.out;
  EXPECT_EQ(between(r.out, "Own data on this disk: ", " ("), own) << r.out;

  // The pull checks the destination first and fills an existing folder.
  r = client({"pull", "a/b.txt", "--dest", (work_ / "no/folder/x").string()});
  EXPECT_EQ(r.err, "Error: Destination folder not found: " + (work_ / "no/folder").string() + "\n");
  fs::create_directories(work_ / "into");
  r = client({"pull", "a/b.txt", "--dest", (work_ / "into").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_text(work_ / "into/b.txt"), std::string(300, 'b'));
  r = client({"pull", "empty.txt", "--dest", (work_ / "into").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_text(work_ / "into/empty.txt"), "");

  // A folder known only from the files below it: rm and pull say it is one
  // and the files stay; a path that names nothing is not an empty folder.
  r = client({"rm", "a"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: a is a folder: ")) << r.err;
  r = client({"pull", "a/c", "--dest", (work_ / "into").string()});
  EXPECT_EQ(r.err, "Error: a/c is a directory: push and pull move one file at a time\n");
  r = client({"ls", "a/c"});
  EXPECT_NE(r.out.find("  a/c/d.txt\n"), std::string::npos) << r.out;
  r = client({"ls", "a/nothing"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Not stored: a/nothing ('morvane ls' lists what the store holds)\n");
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
    // A dead mount left by a failed test.
    if (mounted_at(mnt_)) std::system(("fusermount3 -u -z '" + mnt_.string() + "'").c_str());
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

  // Content by virtual path.
  using Files = std::map<std::string, std::string>;

  void expect_in_mount(const Files& files) {
    for (const auto& [path, content] : files)
      EXPECT_TRUE(read_text(mnt_ / path) == content) << path << " reads back different through the mount";
  }
  // Pulled by the client to a path of its own, outside the mount.
  void expect_pulled(const Files& files) {
    int n = 0;
    for (const auto& [path, content] : files) {
      const fs::path dest = work_ / ("pulled-" + std::to_string(n++));
      const auto r = client({"pull", path, "--dest", dest.string()});
      ASSERT_EQ(r.status, 0) << path << ": " << r.out << r.err;
      EXPECT_TRUE(read_text(dest) == content) << path << " pulls back different";
    }
  }
  std::set<std::string> names_in_mount(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
  }
  // With the daemon gone the mount stays, and a file it holds, a listing and
  // a new file fail with I/O errors: nothing looks absent or empty.
  void expect_io_errors(const std::string& stored_file) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the kernel's 1 s caches
    struct stat st {};
    errno = 0;
    EXPECT_NE(::stat((mnt_ / stored_file).c_str(), &st), 0);
    EXPECT_EQ(errno, EIO);
    DIR* dir = ::opendir(mnt_.c_str());
    ASSERT_NE(dir, nullptr);
    errno = 0;
    EXPECT_EQ(::readdir(dir), nullptr);
    EXPECT_EQ(errno, EIO);
    ::closedir(dir);
    errno = 0;
    const int fd = ::open((mnt_ / "new.txt").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    EXPECT_LT(fd, 0);
    EXPECT_EQ(errno, EIO);
    if (fd >= 0) ::close(fd);
    EXPECT_TRUE(mounted_at(mnt_));
    EXPECT_EQ(waitpid(pid_, nullptr, WNOHANG), 0) << "the mount program ended";
  }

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
  set_session_key();  // the mount cleared it on its way out
  mount();
  EXPECT_EQ(read_text(mnt_ / "note.txt"), "x\n");
  EXPECT_TRUE(read_text(mnt_ / "f.bin") == text) << "f.bin reads back different";
  r = client({"pull", "note.txt", "--dest", (work_ / "note.out").string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(read_text(work_ / "note.out"), "x\n");
}

// Shell work through the mount (cp, >, >>, an editor's save, mkdir, rmdir,
// rm, a write inside a stored file) outlives a daemon restart under the
// mount and an unmount, and pulls back bit-exact to another path.
TEST_F(MountAgainstDaemon, WritesSurviveADaemonRestartAndAnUnmount) {
  mount();
  Files files;
  files["big.bin"] = random_text((9 << 20) + 123, 11);  // three chunks, the last short
  write_text(work_ / "big.in", files["big.bin"]);
  ASSERT_EQ(sh("cp '" + (work_ / "big.in").string() + "' big.bin"), 0);
  ASSERT_EQ(sh("echo hello > n.txt && echo world >> n.txt"), 0);
  files["n.txt"] = "hello\nworld\n";
  ASSERT_EQ(sh("mkdir d && printf inner > d/s.txt && mkdir e && rmdir e"), 0);
  files["d/s.txt"] = "inner";
  ASSERT_EQ(sh("echo temporary > gone.txt && rm gone.txt"), 0);
  ASSERT_EQ(sh("printf v1 > doc.txt && printf v2 > .doc.txt.swp && mv .doc.txt.swp doc.txt"), 0);
  files["doc.txt"] = "v2";

  // Uploaded, the big file takes a write inside its second chunk as a patch.
  ASSERT_EQ(daemon_.call("POST", "/sync").status, 200);
  ASSERT_EQ(sh("printf XYZ | dd of=big.bin bs=1 seek=5000000 conv=notrunc status=none"), 0);
  files["big.bin"].replace(5000000, 3, "XYZ");
  ASSERT_EQ(sh("echo again >> n.txt"), 0);
  files["n.txt"] += "again\n";
  expect_in_mount(files);

  ASSERT_EQ(daemon_.call("POST", "/shutdown").status, 204);
  ASSERT_EQ(daemon_.wait_exit(), 0);
  expect_io_errors("n.txt");
  daemon_.start();
  set_session_key();
  expect_in_mount(files);
  EXPECT_EQ(names_in_mount(mnt_), (std::set<std::string>{"big.bin", "d", "doc.txt", "n.txt"}));
  ASSERT_EQ(sh("echo after the restart >> n.txt"), 0);
  files["n.txt"] += "after the restart\n";

  EXPECT_EQ(unmount(), 0);
  set_session_key();  // the mount cleared it on its way out
  expect_pulled(files);
}

// The mount follows the store: a file replaced by a push or patched in place
// reads back as the new version at once (an editor's save through the mount
// edits that one) and a removed file is gone; a folder emptied through the
// mount stays, for the shell and the client alike, until rmdir or rm -r
// removes it; a name the store cannot hold is an invalid argument.
TEST_F(MountAgainstDaemon, ChangesOutsideTheMountFoldersAndRefusedNames) {
  mount();
  const auto push = [&](const std::string& stored, const std::string& content) {
    write_text(work_ / "up", content);
    const auto r = client({"push", (work_ / "up").string(), "--path", stored});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  };
  push("doc.txt", "version one\n");
  EXPECT_EQ(read_text(mnt_ / "doc.txt"), "version one\n");
  push("doc.txt", "version two, longer\n");
  EXPECT_EQ(read_text(mnt_ / "doc.txt"), "version two, longer\n");
  push("doc.txt", "version 3!!, longer\n");  // the same size
  EXPECT_EQ(read_text(mnt_ / "doc.txt"), "version 3!!, longer\n");
  push("doc.txt", "version four\n");
  ASSERT_EQ(sh("sed -i s/four/4/ doc.txt"), 0);
  EXPECT_EQ(read_text(mnt_ / "doc.txt"), "version 4\n");
  expect_pulled({{"doc.txt", "version 4\n"}});
  // Patched in place, as a write inside a stored file through another mount
  // is sent: the size and the date stay, the content's hash does not.
  ASSERT_EQ(daemon_.call("POST", "/sync").status, 200);
  EXPECT_EQ(read_text(mnt_ / "doc.txt"), "version 4\n");
  const std::string chunk = "/tmp/morvane_chunk_e2e_" + std::to_string(getpid());
  write_text(chunk, "VERSION 4\n");
  const auto patched = daemon_.call(
      "POST", "/files/patch_chunk",
      "{\"virtual_path\":\"doc.txt\",\"chunk_index\":0,\"local_path\":\"" + chunk + "\"}", true);
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(read_text(mnt_ / "doc.txt"), "VERSION 4\n");
  // A descriptor held across a removal elsewhere, and one across a rename
  // elsewhere before its first read, still tell and read their version.
  const auto size_and_bytes = [](int fd) {
    struct stat st {};
    char buf[64] = {};
    const long size = ::fstat(fd, &st) == 0 ? static_cast<long>(st.st_size) : -errno;
    const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    return std::to_string(size) + " " + (n < 0 ? "err " + std::to_string(errno) : std::string(buf, static_cast<size_t>(n)));
  };
  const int held = ::open((mnt_ / "doc.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(client({"rm", "doc.txt"}).status, 0);
  EXPECT_NE(sh("cat doc.txt 2>/dev/null"), 0);
  EXPECT_EQ(size_and_bytes(held), "10 VERSION 4\n");
  ::close(held);
  push("moving.txt", "moved away\n");
  const int moving = ::open((mnt_ / "moving.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(moving, 0);
  const auto renamed =
      daemon_.call("POST", "/files/rename", "{\"old_path\":\"moving.txt\",\"new_path\":\"moved.txt\"}", true);
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(size_and_bytes(moving), "11 moved away\n");
  ::close(moving);
  ASSERT_EQ(client({"rm", "moved.txt"}).status, 0);

  push("sub/a.txt", "a");
  push("sub/deeper/b.txt", "b");
  push("keep/c.txt", "c");
  EXPECT_EQ(sh("rm -r sub && rm keep/c.txt"), 0);
  EXPECT_EQ(names_in_mount(mnt_), (std::set<std::string>{"keep"}));
  EXPECT_TRUE(names_in_mount(mnt_ / "keep").empty());
  const auto listed = client({"ls"});
  EXPECT_NE(listed.out.find("  keep\n"), std::string::npos) << listed.out;
  EXPECT_EQ(sh("rmdir keep"), 0);
  EXPECT_TRUE(names_in_mount(mnt_).empty());

  for (const std::string name : {"tab\there", "new\nline"}) {
    errno = 0;
    const int fd = ::open((mnt_ / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    EXPECT_LT(fd, 0);
    EXPECT_EQ(errno, EINVAL);
    if (fd >= 0) ::close(fd);
    errno = 0;
    EXPECT_NE(::mkdir((mnt_ / name).c_str(), 0755), 0);
    EXPECT_EQ(errno, EINVAL);
  }
}

// `umount` right after a write leaves nothing on this machine alone: the
// file the mount queued is stored before the daemon lets the key go, and
// the key goes once it is.
TEST_F(MountAgainstDaemon, UmountStoresWhatTheMountQueuedThenClearsTheKey) {
  mount();
  const std::string data = morvane::testing::random_text(300000, 67);
  write_text(work_ / "um.src", data);
  ASSERT_EQ(sh("cp '" + (work_ / "um.src").string() + "' um.bin"), 0);
  auto r = client({"umount", "--mountpoint", mnt_.string()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Unmounted " + mnt_.string()), std::string::npos) << r.out;
  ASSERT_EQ(waitpid(pid_, nullptr, 0), pid_);
  pid_ = -1;
  // Waits on the outcome, within a bound: nothing queued, no key held.
  std::string body;
  for (int i = 0; i < 300; ++i) {
    body = daemon_.call("GET", "/status").body;
    if (body.find("\"staging_files\":0,") != std::string::npos &&
        body.find("\"session_key_loaded\":false") != std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(body.find("\"staging_files\":0,"), std::string::npos) << body;
  EXPECT_NE(body.find("\"session_key_loaded\":false"), std::string::npos) << body;
  // Locked now: a pull says so and names the command that unlocks.
  r = client({"pull", "um.bin", "--dest", (work_ / "locked.out").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("423 Locked"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("morvane mount"), std::string::npos) << r.err;
  set_session_key();
  expect_pulled({{"um.bin", data}});
}

// Crashes on either side of the mount. The daemon killed under it: errors,
// then the same mount working again once the daemon is back. The mount
// program killed: a dead mount that fails every call (nothing lands in the
// folder beneath), which `morvane mount` replaces and `morvane umount` then
// takes away whole.
TEST_F(MountAgainstDaemon, KilledDaemonAndKilledMountProgram) {
  mount();
  ASSERT_EQ(sh("echo stored > a.txt"), 0);
  ASSERT_EQ(daemon_.call("POST", "/sync").status, 200);
  daemon_.kill_now();
  expect_io_errors("a.txt");
  daemon_.start();
  set_session_key();
  EXPECT_EQ(read_text(mnt_ / "a.txt"), "stored\n");
  ASSERT_EQ(sh("echo written after the crash > b.txt"), 0);
  expect_pulled({{"a.txt", "stored\n"}, {"b.txt", "written after the crash\n"}});

  ASSERT_EQ(kill(pid_, SIGKILL), 0);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  ASSERT_TRUE(mounted_at(mnt_));
  errno = 0;
  const int fd = ::open((mnt_ / "lost.txt").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  EXPECT_LT(fd, 0);
  EXPECT_EQ(errno, ENOTCONN);
  if (fd >= 0) ::close(fd);
  // The saved key, as an unattended node has it: mount asks no passphrase.
  write_text(daemon_.root() / "identity/session.key", std::string(64, '7'));
  auto r = client({"mount", "--mountpoint", mnt_.string()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("is dead (its mount program ended without unmounting it): mounting in its place"),
            std::string::npos)
      << r.out;
  struct stat st {};
  for (int i = 0; i < 1500 && ::stat(mnt_.c_str(), &st) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(read_text(mnt_ / "b.txt"), "written after the crash\n");
  r = client({"umount", "--mountpoint", mnt_.string()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(mounted_at(mnt_)) << "a dead mount was left under the new one";
  EXPECT_TRUE(fs::is_empty(mnt_));
  set_session_key();  // the mount cleared it on its way out

  mount();
  EXPECT_EQ(read_text(mnt_ / "b.txt"), "written after the crash\n");
}

}  // namespace
