// Whether a test can mount a FUSE filesystem here, whether one is mounted, and
// the built mount program started and unmounted as the client does it.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace morvane::testing {

// /dev/fuse opens and fusermount3 is installed.
inline bool fuse_usable() {
  const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return std::filesystem::exists("/usr/bin/fusermount3") || std::filesystem::exists("/bin/fusermount3");
}

// A FUSE filesystem is mounted on `dir` (as /proc/mounts lists it).
inline bool mounted_at(const std::filesystem::path& dir) {
  std::ifstream mounts("/proc/mounts");
  for (std::string line; std::getline(mounts, line);)
    if (line.find(" " + dir.string() + " fuse") != std::string::npos) return true;
  return false;
}

// Starts the mount program `binary` on `mountpoint` against the daemon at
// `api_url`, with the session already set and a clean environment under the
// node root `root`. Its standard output and error go to `output_fd` when one
// is given; `extra_env` ("NAME=value") is added to its environment. Returns
// the child's pid, or -1 when it cannot start.
pid_t spawn_mount_program(const std::string& binary, const std::filesystem::path& mountpoint,
                          const std::string& api_url, const std::filesystem::path& root, int output_fd = -1,
                          const std::vector<std::string>& extra_env = {});

// Waits up to `limit` for a FUSE filesystem on `dir`; whether it appeared.
bool wait_mounted(const std::filesystem::path& dir, std::chrono::seconds limit);

// What each thread of the process `pid` waits on: its kernel stack, and its
// frames by gdb where gdb is installed.
std::string thread_stacks(pid_t pid);

// Unmounts `mountpoint` as `morvane umount` does (lazily when that fails),
// waits up to `limit` for the program `pid` to end and kills it after that,
// printing its threads' stacks to standard error first. Returns its exit
// status, or 128 + the signal that ended it.
int unmount_and_reap(const std::filesystem::path& mountpoint, pid_t pid, std::chrono::seconds limit);

}  // namespace morvane::testing
