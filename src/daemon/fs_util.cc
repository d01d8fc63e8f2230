/*
 * Small POSIX helpers for reading files whole, looking at their mode and replacing them in one
 * step. `write_file_atomic` writes a temporary file beside the target, syncs it and renames it
 * over the target, so a reader sees either the old content or the new. Reads report errors through
 * an optional `error_code`, whereas writes throw `std::system_error`.
 */
#include "daemon/fs_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/bytes.h"

namespace morvane::daemon {
namespace {

std::system_error sys_error(int err, const std::string& what) {
  return std::system_error(err, std::generic_category(), what);
}

// `write` may take only part of the data, so the loop goes on from `done` until all of it is
// written; an interrupted call is repeated.
void write_all(int fd, std::string_view data, const std::string& name) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw sys_error(errno, name);
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace

// `ec` is set only on failure, so success is told by the returned value. An empty file gives an
// empty string, not nullopt.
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
      if (errno == EINTR) continue;
      // Saved before `close`, which may change errno.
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
  // Drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100644 becomes
  // 0644.
  return st.st_mode & 07777;
}

void write_file_atomic(const std::filesystem::path& p, std::string_view data, mode_t mode) {
  // The temporary file goes into the target's own directory, since `rename` cannot cross file
  // systems.
  const auto dir = p.has_parent_path() ? p.parent_path() : std::filesystem::path(".");
  std::string name = p.filename().string();
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    auto suffix = core::to_hex(core::random_array<6>());
    tmp = (dir / ("." + name + ".tmp-" + suffix)).string();
    // O_EXCL makes a name that is already taken fail with EEXIST, the one error that leads to
    // another try. Mode 0600 keeps the content private until `fchmod`.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) throw sys_error(errno, tmp);
  }
  if (fd < 0) throw sys_error(EEXIST, tmp);
  try {
    // fchmod so the final mode does not depend on the umask, as an in-place
    // rewrite would not have changed it either.
    if (::fchmod(fd, mode) != 0) throw sys_error(errno, tmp);
    write_all(fd, data, tmp);
    // Must come before the rename, or a crash could leave the final name on incomplete data.
    if (::fsync(fd) != 0) throw sys_error(errno, tmp);
    if (::close(fd) != 0) {
      // Keeps the handler below from closing the descriptor a second time.
      fd = -1;
      throw sys_error(errno, tmp);
    }
    fd = -1;
    if (::rename(tmp.c_str(), p.c_str()) != 0) throw sys_error(errno, p.string());
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  // Make the rename itself durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new content is already in place, so failing to open the directory is not reported.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

void create_dirs(const std::filesystem::path& p, std::error_code& ec) {
  ec.clear();
  // create_directories uses mode 0777 before the umask.
  std::filesystem::create_directories(p, ec);
}

}  // namespace morvane::daemon
