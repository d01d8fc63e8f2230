#include "core/env/child.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>

#include "testing/temp_root.h"

namespace morvane::core::env {
namespace {

using namespace std::chrono_literals;

class UnmountHelperTest : public ::testing::Test {
 protected:
  // A stand-in helper: a shell script that logs its arguments, then runs `body`.
  std::string helper(const std::string& name, const std::string& body) {
    const auto p = dir.path() / name;
    std::ofstream(p) << "#!/bin/sh\necho \"" << name << " $*\" >> '" << log().string() << "'\n" << body << "\n";
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    return p.string();
  }
  std::filesystem::path log() const { return dir.path() / "calls"; }
  std::string calls() const {
    std::ifstream f(log());
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  testing::TempDir dir;
};

TEST_F(UnmountHelperTest, TheFirstThatStartsIsTheAnswer) {
  const std::string missing = (dir.path() / "missing").string();
  const std::string fails = helper("fails", "exit 3");
  const std::string works = helper("works", "exit 0");

  auto status = run_unmount_helper("/mnt/a b", 10s, {missing, fails, works});
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 3);
  EXPECT_EQ(calls(), "fails -u /mnt/a b\n");  // one that ran and failed ends the search

  status = run_unmount_helper("/m", 10s, {missing, missing});
  EXPECT_FALSE(status);
  EXPECT_EQ(status.failure, std::errc::no_such_file_or_directory);
}

// A helper that never ends is killed at the deadline: the caller gets a
// failure, not a wait without end.
TEST_F(UnmountHelperTest, AHungHelperIsKilledAtTheDeadline) {
  const std::string hangs = helper("hangs", "exec sleep 60");
  const auto start = std::chrono::steady_clock::now();
  const auto status = run_unmount_helper("/m", 200ms, {hangs});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGKILL);
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 20s);
  EXPECT_EQ(calls(), "hangs -u /m\n");
}

}  // namespace
}  // namespace morvane::core::env
