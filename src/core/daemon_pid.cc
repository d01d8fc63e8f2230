#include "core/daemon_pid.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <system_error>

#include "core/error.h"

namespace morvane::core {
namespace {

namespace fs = std::filesystem;

std::optional<pid_t> read_pid(int fd) {
  char buf[32];
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return std::nullopt;
  std::string_view text(buf, static_cast<size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 1) return std::nullopt;
  return pid;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The process runs `program` (the name of its executable, also when that
// file has been replaced since it started).
bool runs_program(pid_t pid, const std::string& program) {
  std::error_code ec;
  std::string exe = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec).string();
  if (ec) return false;
  constexpr std::string_view deleted = " (deleted)";
  if (exe.ends_with(deleted)) exe.resize(exe.size() - deleted.size());
  return fs::path(exe).filename() == program;
}

// One of the process's open descriptors is this file.
bool holds_file(pid_t pid, const struct stat& file) {
  const std::string dir = fmt::format("/proc/{}/fd", pid);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, 0) == 0 && same_file(st, file)) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

int open_process_fd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

DaemonPidFile DaemonPidFile::acquire(const fs::path& file) {
  // A daemon ending removes the file before it lets go of the lock; a lock
  // won on such a removed file is no lock on the path, so try again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      try {
        throw std::system_error(errno, std::generic_category());
      } catch (...) {
        throw_context(fmt::format("Writing {}", file.string()));
      }
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const auto other = read_pid(fd);
      ::close(fd);
      throw Error(fmt::format("{} already runs for this node (PID {})", kDaemonProgramName,
                              other ? std::to_string(*other) : "unknown"));
    }
    struct stat held {}, named {};
    if (::fstat(fd, &held) != 0 || ::lstat(file.c_str(), &named) != 0 || !same_file(held, named)) {
      ::close(fd);
      continue;
    }
    const std::string text = fmt::format("{}\n", ::getpid());
    if (::ftruncate(fd, 0) != 0 ||
        ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
      const int err = errno;
      ::close(fd);
      try {
        throw std::system_error(err, std::generic_category());
      } catch (...) {
        throw_context(fmt::format("Writing {}", file.string()));
      }
    }
    return DaemonPidFile(file, fd);
  }
  throw Error(fmt::format("Writing {}: the file keeps being replaced", file.string()));
}

DaemonPidFile::DaemonPidFile(DaemonPidFile&& other) noexcept
    : file_(std::move(other.file_)), fd_(other.fd_) {
  other.fd_ = -1;
}

DaemonPidFile::~DaemonPidFile() { release(); }

void DaemonPidFile::release() {
  if (fd_ < 0) return;
  // Removed while still locked: nobody sees a file that names an ended daemon.
  ::unlink(file_.c_str());
  ::close(fd_);
  fd_ = -1;
}

NodeDaemon::NodeDaemon(NodeDaemon&& other) noexcept : pid_(other.pid_), pidfd_(other.pidfd_) {
  other.pidfd_ = -1;
}

NodeDaemon::~NodeDaemon() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool NodeDaemon::signal(int sig) const {
  return ::syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0) == 0;
}

bool NodeDaemon::wait_exit(std::chrono::milliseconds limit) const {
  pollfd p{.fd = pidfd_, .events = POLLIN, .revents = 0};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

std::optional<NodeDaemon> find_node_daemon(const fs::path& file, const std::string& program) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_fd{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // A lock we can take is a lock nobody holds: the file is left over.
  if (::flock(fd, LOCK_SH | LOCK_NB) == 0) return std::nullopt;
  if (errno != EWOULDBLOCK) return std::nullopt;
  const auto pid = read_pid(fd);
  if (!pid) return std::nullopt;
  const int pidfd = open_process_fd(*pid);
  if (pidfd < 0) return std::nullopt;
  NodeDaemon daemon(*pid, pidfd);
  // Checked after the descriptor is open: should the pid be reused now, the
  // descriptor still names the process that was looked at, or none.
  if (!runs_program(*pid, program) || !holds_file(*pid, st)) return std::nullopt;
  return daemon;
}

}  // namespace morvane::core
