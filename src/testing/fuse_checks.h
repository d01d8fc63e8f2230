// Whether a test can mount a FUSE filesystem here, and whether one is mounted.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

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

}  // namespace morvane::testing
