#include "cli/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace morvane::cli {
namespace {

[[noreturn]] void throw_errno() { throw std::system_error(errno, std::generic_category()); }

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Copies in the kernel while it can (no trip through this process, and a
// shared extent on filesystems that have them); the count copied. Stops at
// the first refusal or at an end the kernel sees, which for files whose size
// the system does not know (/proc and the like) may come early: the caller
// reads on from the same position.
uint64_t copy_in_kernel(int in, int out, const CopyProgress& progress) {
  uint64_t done = 0;
  for (;;) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t{8} << 20, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
          errno == EPERM || errno == EBADF || errno == ETXTBSY) {
        return done;
      }
      throw_errno();
    }
    if (n == 0) return done;
    done += static_cast<uint64_t>(n);
    if (progress) progress(done);
  }
}

void copy_fd(int in, int out, const CopyProgress& progress) {
  uint64_t done = copy_in_kernel(in, out, progress);
  std::vector<char> buf(size_t{1} << 20);
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno();
    }
    if (n == 0) return;
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        throw_errno();
      }
      off += w;
    }
    done += static_cast<uint64_t>(n);
    if (progress) progress(done);
  }
}

int open_regular_for_reading(const std::filesystem::path& path, int extra_flags) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | extra_flags);
  if (fd < 0) throw_errno();
  struct stat st {};
  int e = 0;
  if (::fstat(fd, &st) != 0) e = errno;
  else if (S_ISDIR(st.st_mode)) e = EISDIR;
  else if (!S_ISREG(st.st_mode)) e = EINVAL;
  if (e != 0) {
    ::close(fd);
    throw std::system_error(e, std::generic_category());
  }
  return fd;
}

}  // namespace

bool is_transfer_path(std::string_view path) {
  return path.starts_with(kTransferPrefix) && path.find("..") == std::string_view::npos &&
         path.find('\0') == std::string_view::npos;
}

TransferDir::TransferDir() {
  std::string templ = std::string(kTransferPrefix) + "XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) throw_errno();
  path_ = templ;
}

TransferDir::~TransferDir() {
  std::error_code ignored;  // clean-up of a private temporary directory; nothing to report
  std::filesystem::remove_all(path_, ignored);
}

void stage_file(const std::filesystem::path& from, const std::filesystem::path& to,
                const CopyProgress& progress) {
  Fd in{open_regular_for_reading(from, 0)};
  // The name is made for the file opened and checked above, not for
  // whatever `from` leads to by now.
  const std::string opened = "/proc/self/fd/" + std::to_string(in.fd);
  if (::linkat(AT_FDCWD, opened.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    struct stat st {};
    if (progress && ::fstat(in.fd, &st) == 0) progress(static_cast<uint64_t>(st.st_size));
    return;
  }
  // Another file system, a file the system does not let this user link (one
  // of another owner's), no /proc: a copy, never over a name already there.
  Fd out{::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (out.fd < 0) throw_errno();
  copy_fd(in.fd, out.fd, progress);
  if (::close(out.fd) != 0) {
    out.fd = -1;
    throw_errno();
  }
  out.fd = -1;
}

void move_file(const std::filesystem::path& from, const std::filesystem::path& to,
               const CopyProgress& progress) {
  if (::rename(from.c_str(), to.c_str()) == 0) return;
  if (errno != EXDEV) throw_errno();
  Fd in{open_regular_for_reading(from, O_NOFOLLOW)};
  const auto parent = to.has_parent_path() ? to.parent_path() : std::filesystem::path(".");
  std::string name(1, '.');
  name += to.filename().string();
  name += ".morvane-XXXXXX";
  std::string temp = (parent / name).string();
  Fd out{::mkostemp(temp.data(), O_CLOEXEC)};
  if (out.fd < 0) throw_errno();
  try {
    copy_fd(in.fd, out.fd, progress);
    if (::fsync(out.fd) != 0) throw_errno();
    const int fd = out.fd;
    out.fd = -1;
    if (::close(fd) != 0) throw_errno();
    if (::rename(temp.c_str(), to.c_str()) != 0) throw_errno();
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
}

}  // namespace morvane::cli
