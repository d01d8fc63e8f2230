/*
 * Writes new content to a randomly named sibling file and renames it over the target. The order
 * matters: the data is synced before the rename, so the target's name never leads to unwritten
 * content after a crash, and the directory is synced last.
 */
#include "core/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "core/bytes.h"

namespace morvane::core {
namespace {

std::system_error sys_error(int err, const std::string& what) {
  return std::system_error(err, std::generic_category(), what);
}

void write_all(int fd, std::string_view data, const std::string& name) {
  size_t done = 0;
  while (done < data.size()) {
    // write may take only part of the data, so the loop goes on from done.
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw sys_error(errno, name);
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace

void write_file_atomic(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const std::string name = path.filename().string();
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = (dir / ("." + name + ".tmp-" + to_hex(random_array<6>()))).string();
    // O_EXCL refuses a name that already exists, which leads to another random name, up to 16
    // tries. Access stays 0600 until fchmod.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) throw sys_error(errno, tmp);
  }
  if (fd < 0) throw sys_error(EEXIST, tmp);
  try {
    // fchmod so the final mode does not depend on the umask.
    if (::fchmod(fd, mode) != 0) throw sys_error(errno, tmp);
    write_all(fd, data, tmp);
    if (::fsync(fd) != 0) throw sys_error(errno, tmp);
    const int closed = ::close(fd);
    // Cleared before the result is checked, so the handler does not close the descriptor twice.
    fd = -1;
    if (closed != 0) throw sys_error(errno, tmp);
    if (::rename(tmp.c_str(), path.c_str()) != 0) throw sys_error(errno, path.string());
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  // The rename is durable only once the directory is.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) throw sys_error(errno, dir.string());
  const int synced = ::fsync(dfd);
  // Saved because close may overwrite errno.
  const int err = errno;
  ::close(dfd);
  if (synced != 0) throw sys_error(err, dir.string());
}

}  // namespace morvane::core
