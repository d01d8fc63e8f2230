#include "testing/fuse_checks.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "core/env/child.h"

namespace morvane::testing {

using Clock = std::chrono::steady_clock;

pid_t spawn_mount_program(const std::string& binary, const std::filesystem::path& mountpoint,
                          const std::string& api_url, const std::filesystem::path& root, int output_fd) {
  const std::string mp = mountpoint.string();
  std::vector<std::string> env_text = {"MORVANE_SESSION_READY=1", "MORVANE_ROOT=" + root.string(), "NO_COLOR=1",
                                       "PATH=/usr/bin:/bin"};
  std::vector<char*> argv = {const_cast<char*>(binary.c_str()), const_cast<char*>("--mountpoint"),
                             const_cast<char*>(mp.c_str()), const_cast<char*>("--api"),
                             const_cast<char*>(api_url.c_str()), nullptr};
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, output_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output_fd, STDERR_FILENO);
  }
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

bool wait_mounted(const std::filesystem::path& dir, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!mounted_at(dir)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

int unmount_and_reap(const std::filesystem::path& mountpoint, pid_t pid, std::chrono::seconds limit) {
  const std::string cmd = "fusermount3 -u '" + mountpoint.string() + "'";
  if (std::system(cmd.c_str()) != 0) std::system(("fusermount3 -u -z '" + mountpoint.string() + "'").c_str());
  const int status = core::env::wait_child_within(pid, limit);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace morvane::testing
