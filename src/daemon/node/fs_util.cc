/*
 * Small wrappers over POSIX calls and std::filesystem that report failure by return value or error
 * code. Both metadata helpers use stat, so a dangling symbolic link counts as absent.
 */
#include "daemon/node/fs_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace morvane::daemon {

std::optional<std::string> read_file(const std::filesystem::path& p, std::error_code* ec) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (ec) *ec = std::error_code(errno, std::generic_category());
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal can interrupt read before any data arrives; retrying keeps the bytes gathered so
      // far.
      if (errno == EINTR) continue;
      // Saved before close, which may change errno.
      if (ec) *ec = std::error_code(errno, std::generic_category());
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool path_exists(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

mode_t file_mode_or(const std::filesystem::path& p, mode_t fallback) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return fallback;
  // Drops the file type bits but keeps set-id and sticky bits.
  return st.st_mode & 07777;
}

void create_dirs(const std::filesystem::path& p, std::error_code& ec) {
  ec.clear();
  // create_directories uses mode 0777 before the umask.
  std::filesystem::create_directories(p, ec);
}

}  // namespace morvane::daemon
