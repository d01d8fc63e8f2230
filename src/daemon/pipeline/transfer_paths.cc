#include "daemon/pipeline/transfer_paths.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "core/bytes.h"

namespace morvane::daemon::pipeline {
namespace {

[[noreturn]] void fail(int err, std::string_view what) {
  throw std::system_error(err, std::generic_category(), std::string(what));
}

template <class F>
auto retry(F&& f) {
  for (;;) {
    auto r = f();
    if (!(r < 0 && errno == EINTR)) return r;
  }
}

bool same_file(const struct stat& st, uint64_t device, uint64_t inode) {
  return static_cast<uint64_t>(st.st_dev) == device && static_cast<uint64_t>(st.st_ino) == inode;
}

// "/a/b/c" -> ("/a/b", "c"); "/c" -> ("/", "c"). The name is empty when the
// path ends in a slash.
std::pair<std::string, std::string> split_path(std::string_view path) {
  if (path.empty() || path.front() != '/') fail(EINVAL, path);
  const size_t slash = path.rfind('/');
  std::string parent(slash == 0 ? std::string_view("/") : path.substr(0, slash));
  return {std::move(parent), std::string(path.substr(slash + 1))};
}

void check_name(std::string_view name, std::string_view path) {
  if (name.empty()) fail(EISDIR, path);
  if (name == "." || name == "..") fail(EINVAL, path);
}

std::vector<std::string_view> components(std::string_view dir) {
  std::vector<std::string_view> out;
  while (!dir.empty()) {
    const size_t slash = dir.find('/');
    std::string_view c = dir.substr(0, slash);
    if (!c.empty() && c != ".") out.push_back(c);
    if (slash == std::string_view::npos) break;
    dir.remove_prefix(slash + 1);
  }
  return out;
}

void check_dir_safe(int dir, std::string_view path);

UniqueFd walk(const std::filesystem::path& dir, bool create_missing, mode_t mode) {
  UniqueFd cur(retry([] { return ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC); }));
  if (cur.get() < 0) fail(errno, "/");
  for (std::string_view c : components(dir.native())) {
    const std::string name(c);
    auto open_next = [&] {
      return retry([&] {
        return ::openat(cur.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      });
    };
    int fd = open_next();
    if (fd < 0 && errno == ENOENT && create_missing) {
      // Nothing is made inside a directory that is not safe to write in.
      check_dir_safe(cur.get(), dir.native());
      if (::mkdirat(cur.get(), name.c_str(), mode) != 0 && errno != EEXIST) fail(errno, dir.native());
      fd = open_next();
    }
    if (fd < 0) {
      int err = errno;
      // O_PATH with O_NOFOLLOW reports a link to a directory as "not a
      // directory": name the real reason.
      struct stat st {};
      if ((err == ENOTDIR || err == ELOOP) &&
          ::fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        err = ELOOP;
      fail(err, dir.native());
    }
    cur = UniqueFd(fd);
  }
  return cur;
}

// Only the daemon's user (or root) may be able to change what a name in the
// directory leads to; in a sticky directory others may add names but cannot
// touch ours.
void check_dir_safe(int dir, std::string_view path) {
  struct stat st {};
  if (::fstat(dir, &st) != 0) fail(errno, path);
  const bool owner_ok = st.st_uid == ::geteuid() || st.st_uid == 0;
  const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (!owner_ok || (others_write && (st.st_mode & S_ISVTX) == 0)) fail(EPERM, path);
}

// A destination name may be free or hold an earlier regular file of our own.
void check_destination_name(int dir, const std::string& name, std::string_view path) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return;
    fail(errno, path);
  }
  if (S_ISLNK(st.st_mode)) fail(ELOOP, path);
  if (S_ISDIR(st.st_mode)) fail(EISDIR, path);
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) fail(EEXIST, path);
}

std::string temp_name(core::env::Env& env) {
  std::array<uint8_t, 8> r{};
  env.random_bytes(r);
  return ".morvane_" + core::to_hex(core::ByteView(r.data(), r.size())) + ".part";
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace detail {

UniqueFd open_dir_no_links(const std::filesystem::path& dir, bool create_missing, mode_t mode,
                           bool force_walk) {
  for (std::string_view c : components(dir.native()))
    if (c == "..") fail(EINVAL, dir.native());
  if (!force_walk) {
    struct open_how how {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    const long fd =
        retry([&] { return ::syscall(SYS_openat2, AT_FDCWD, dir.c_str(), &how, sizeof how); });
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    const int err = errno;
    // No openat2 (old kernel, or filtered out): walk instead. A missing
    // directory to be made is made by the walk.
    const bool unavailable = err == ENOSYS || err == EPERM || err == E2BIG || err == EINVAL;
    if (!unavailable && !(err == ENOENT && create_missing)) fail(err, dir.native());
  }
  return walk(dir, create_missing, mode);
}

}  // namespace detail

TransferSource open_transfer_source(std::string_view path) {
  auto [parent, name] = split_path(path);
  check_name(name, path);
  TransferSource src;
  src.path = std::string(path);
  src.dir = detail::open_dir_no_links(parent, false, 0);
  // Looked at before it is opened: opening a FIFO or a device may itself
  // block or act.
  struct stat st {};
  if (::fstatat(src.dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) fail(errno, path);
  if (S_ISLNK(st.st_mode)) fail(ELOOP, path);
  if (S_ISDIR(st.st_mode)) fail(EISDIR, path);
  if (!S_ISREG(st.st_mode)) fail(EINVAL, path);
  UniqueFd fd(retry([&] {
    return ::openat(src.dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  }));
  if (fd.get() < 0) fail(errno, path);
  // The name may have changed in between: judge what was opened.
  if (::fstat(fd.get(), &st) != 0) fail(errno, path);
  if (!S_ISREG(st.st_mode)) fail(EINVAL, path);
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) fail(errno, path);
  src.size = static_cast<uint64_t>(st.st_size);
  src.mode = st.st_mode & 07777;
  src.device = static_cast<uint64_t>(st.st_dev);
  src.inode = static_cast<uint64_t>(st.st_ino);
  src.name = std::move(name);
  src.file = core::env::file_from_fd(fd.release(), src.path);
  return src;
}

bool remove_transfer_source(TransferSource& source) noexcept {
  if (source.dir.get() < 0) return false;
  struct stat st {};
  if (::fstatat(source.dir.get(), source.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!same_file(st, source.device, source.inode)) return false;
  return ::unlinkat(source.dir.get(), source.name.c_str(), 0) == 0;
}

void move_transfer_source(TransferSource& source, const std::filesystem::path& dest) {
  struct stat st {};
  if (::fstatat(source.dir.get(), source.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      same_file(st, source.device, source.inode) &&
      ::renameat(source.dir.get(), source.name.c_str(), AT_FDCWD, dest.c_str()) == 0) {
    if (::lstat(dest.c_str(), &st) == 0 && same_file(st, source.device, source.inode)) return;
    // The name was swapped between the check and the rename: what arrived
    // here is someone else's, and is dropped; the bytes come from the file
    // that was opened.
    ::unlink(dest.c_str());
  }
  UniqueFd out(retry([&] {
    return ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  }));
  if (out.get() < 0) fail(errno, dest.native());
  try {
    auto file = core::env::file_from_fd(out.release(), dest);
    std::vector<uint8_t> buf(size_t{1} << 20);
    for (uint64_t off = 0;;) {
      const size_t n = source.file->read_at(off, buf);
      if (n == 0) break;
      file->write_all(std::span<const uint8_t>(buf.data(), n));
      off += n;
    }
    file->chmod(source.mode);
    file->close();
  } catch (...) {
    ::unlink(dest.c_str());
    throw;
  }
  remove_transfer_source(source);  // a leftover transfer file is not an error
}

TransferDestination& TransferDestination::operator=(TransferDestination&& o) noexcept {
  if (this != &o) {
    discard();
    path_ = std::move(o.path_);
    dir_ = std::move(o.dir_);
    name_ = std::move(o.name_);
    temp_name_ = std::move(o.temp_name_);
    file_ = std::move(o.file_);
    pending_ = std::exchange(o.pending_, false);
  }
  return *this;
}

TransferDestination::~TransferDestination() { discard(); }

void TransferDestination::discard() noexcept {
  if (!pending_) return;
  pending_ = false;
  ::unlinkat(dir_.get(), temp_name_.c_str(), 0);
}

void TransferDestination::commit() {
  if (!pending_) fail(EINVAL, path_);
  try {
    check_destination_name(dir_.get(), name_, path_);
    if (::renameat(dir_.get(), temp_name_.c_str(), dir_.get(), name_.c_str()) != 0) fail(errno, path_);
  } catch (...) {
    discard();
    throw;
  }
  pending_ = false;
}

TransferDestination create_transfer_destination(core::env::Env& env, std::string_view path, bool create_parents,
                                                mode_t dir_mode) {
  auto [parent, name] = split_path(path);
  check_name(name, path);
  TransferDestination d;
  d.path_ = std::string(path);
  d.dir_ = detail::open_dir_no_links(parent, create_parents, dir_mode);
  check_dir_safe(d.dir_.get(), path);
  check_destination_name(d.dir_.get(), name, path);
  for (int attempt = 0;; ++attempt) {
    d.temp_name_ = temp_name(env);
    const int fd = retry([&] {
      return ::openat(d.dir_.get(), d.temp_name_.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    });
    if (fd >= 0) {
      d.pending_ = true;
      d.file_ = core::env::file_from_fd(fd, d.path_);
      break;
    }
    if (errno != EEXIST || attempt == 8) fail(errno, path);
  }
  d.file_->chmod(0600);  // whatever the umask
  d.name_ = std::move(name);
  return d;
}

}  // namespace morvane::daemon::pipeline
