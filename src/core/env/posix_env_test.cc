#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/env/env.h"
#include "testing/temp_root.h"
#include "testing/system_errors.h"

namespace morvane::core::env {
namespace {

namespace fs = std::filesystem;

using morvane::testing::error_of;

class PosixEnvTest : public ::testing::Test {
 protected:
  Env& env = default_env();
  testing::TempDir dir;
};

TEST_F(PosixEnvTest, OpenRefusesWhatANameFromOutsideMustNotBe) {
  const path file = dir.path() / "file";
  std::ofstream(file) << "text";
  fs::create_symlink(file, dir.path() / "link");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    OpenOptions options;
    int err;
  };
  OpenOptions follow;
  follow.follow_links = true;
  OpenOptions any;
  any.regular_only = false;
  const Case cases[] = {
      {"file", OpenOptions::read(), 0},
      {"link", OpenOptions::read(), ELOOP},
      {"link", follow, 0},
      {"fifo", OpenOptions::read(), EINVAL},  // refused at once, no writer needed
      {".", any, 0},
      {".", OpenOptions::read(), EINVAL},
      {"missing", OpenOptions::read(), ENOENT},
      {"file", OpenOptions::create_new(0600), EEXIST},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { env.open(dir.path() / c.name, c.options); }), c.err);
  }
  // Close-on-exec always; a regular file is left blocking.
  auto f = env.open(file, OpenOptions::read());
  EXPECT_TRUE(::fcntl(f->fd(), F_GETFD) & FD_CLOEXEC);
  EXPECT_FALSE(::fcntl(f->fd(), F_GETFL) & O_NONBLOCK);
}

TEST_F(PosixEnvTest, ReadFileIsBounded) {
  const path file = dir.path() / "f";
  std::ofstream(file) << std::string(100, 'x');
  EXPECT_EQ(env.read_file(file, 100), std::string(100, 'x'));
  EXPECT_EQ(error_of([&] { env.read_file(file, 99); }), EFBIG);
  EXPECT_EQ(error_of([&] { env.read_file(dir.path() / "none", 10); }), ENOENT);
}

TEST_F(PosixEnvTest, ReplaceAndWriteNewFileGiveExactModes) {
  const mode_t old_mask = ::umask(077);
  const path file = dir.path() / "f";
  env.replace_file(file, "one", 0644);
  env.replace_file(file, "two", 0640);
  EXPECT_EQ(env.read_file(file, 10), "two");
  EXPECT_EQ(env.stat(file)->mode, 0640u);
  env.write_new_file(dir.path() / "n", "new", 0604);
  EXPECT_EQ(env.stat(dir.path() / "n")->mode, 0604u);
  EXPECT_EQ(error_of([&] { env.write_new_file(dir.path() / "n", "again", 0600); }), EEXIST);
  EXPECT_EQ(env.read_file(dir.path() / "n", 10), "new");  // the existing file is kept
  ::umask(old_mask);
  auto names = env.list_dir(dir.path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"f", "n"}));  // no temporaries left
  // A failed replacement leaves the file and no temporary behind.
  EXPECT_EQ(error_of([&] { env.replace_file(dir.path() / "nodir" / "f", "x", 0600); }), ENOENT);
}

TEST_F(PosixEnvTest, DirectoriesAndRemoval) {
  const path deep = dir.path() / "a" / "b" / "c";
  env.create_dirs(deep / "");
  env.create_dirs(deep);  // already there
  EXPECT_EQ(env.stat(deep)->type, FileInfo::Type::Directory);
  std::ofstream(dir.path() / "file") << "x";
  EXPECT_EQ(error_of([&] { env.create_dirs(dir.path() / "file" / "sub"); }), ENOTDIR);
  EXPECT_EQ(error_of([&] { env.create_dirs(dir.path() / "file"); }), EEXIST);
  EXPECT_TRUE(env.remove(deep));
  EXPECT_FALSE(env.remove(deep));
  EXPECT_FALSE(env.stat(deep));
  EXPECT_FALSE(env.stat(dir.path() / "file" / "x"));  // ENOTDIR: nothing there
}

TEST_F(PosixEnvTest, SpawnClosesInheritedDescriptors) {
  // A descriptor without close-on-exec, as a library might leave one.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  ASSERT_EQ(::dup2(leaked, 57), 57);
  ::close(leaked);
  const path out = dir.path() / "fds";
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", "ls /proc/self/fd > \"$FD_LIST\"; echo \"$MORVANE_X\" >> \"$FD_LIST\""};
  o.env_add = {{"FD_LIST", out.string()}, {"MORVANE_X", "added"}};
  o.new_session = true;
  const pid_t pid = env.spawn(o);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(57);
  EXPECT_EQ(status, 0);
  std::ifstream in(out);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "added");
  lines.pop_back();
  // 0-2, the listing's own descriptor and nothing else.
  EXPECT_LE(lines.size(), 4u);
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "57"), lines.end());

  o.argv = {"/nonexistent/program"};
  EXPECT_EQ(error_of([&] { env.spawn(o); }), ENOENT);
}

// A read that asks to leave the access time alone opens with O_NOATIME;
// where that is refused (a file of another owner, to anyone but root) the
// file is opened all the same, without it.
TEST_F(PosixEnvTest, NoAtimeReadsAndTheirFallback) {
  const path file = dir.path() / "shard";
  std::ofstream(file) << "bytes";
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  OpenOptions o = OpenOptions::read();
  o.no_atime = true;
  {
    auto f = env.open(file, o);
    EXPECT_NE(::fcntl(f->fd(), F_GETFL) & O_NOATIME, 0);
    uint8_t b[5];
    EXPECT_EQ(f->read_at(0, b), 5u);
  }
  EXPECT_EQ(::fcntl(env.open(file, OpenOptions::read())->fd(), F_GETFL) & O_NOATIME, 0);
  if (::geteuid() != 0) return;  // the fallback needs a file of another owner
  // As another user, in a child: the file is root's.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    try {
      auto f = env.open(file, o);
      ::_exit((::fcntl(f->fd(), F_GETFL) & O_NOATIME) == 0 ? 0 : 3);
    } catch (...) {
      ::_exit(4);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace morvane::core::env
