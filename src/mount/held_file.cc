#include "mount/held_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "mount/daemon_api.h"

namespace morvane::mount {
namespace {

[[noreturn]] void throw_errno(int err) { throw std::system_error(err, std::generic_category()); }

// A new file with no name, readable and writable by this process only.
int make_unnamed_file() {
  int fd = ::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // A filesystem without unnamed files: a fresh name, removed at once.
  const std::string name = random_transfer_name("held_");
  fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw_errno(errno);
  ::unlink(name.c_str());
  return fd;
}

void write_all_at(int fd, uint64_t offset, core::ByteView data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno);
    }
    done += static_cast<size_t>(n);
  }
}

// The first `size` bytes of `from` into `to` from its start, in the kernel
// where it can; a source found shorter leaves zeros after its end.
void copy_bytes(int from, int to, uint64_t size) {
  loff_t in = 0, out = 0;
  while (static_cast<uint64_t>(in) < size) {
    const ssize_t n = ::copy_file_range(from, &in, to, &out, size - static_cast<uint64_t>(in), 0);
    if (n > 0) continue;
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) throw_errno(errno);
    // No kernel copy between these files: through a buffer.
    core::Bytes buf(std::min<uint64_t>(size - static_cast<uint64_t>(in), uint64_t{1} << 20));
    while (static_cast<uint64_t>(in) < size) {
      const uint64_t left = size - static_cast<uint64_t>(in);
      const ssize_t r = ::pread(from, buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), left)), in);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) throw_errno(errno);
      if (r == 0) break;
      write_all_at(to, static_cast<uint64_t>(out), core::ByteView(buf.data(), static_cast<size_t>(r)));
      in += r;
      out += r;
    }
    break;
  }
  if (::ftruncate(to, static_cast<off_t>(size)) != 0) throw_errno(errno);
}

}  // namespace

HeldFile::~HeldFile() {
  if (fd_ >= 0) ::close(fd_);
}

HeldFile::HeldFile(HeldFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), size_(std::exchange(o.size_, 0)), shared_(std::exchange(o.shared_, false)) {}

HeldFile& HeldFile::operator=(HeldFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    size_ = std::exchange(o.size_, 0);
    shared_ = std::exchange(o.shared_, false);
  }
  return *this;
}

HeldFile HeldFile::take(const std::string& path, uint64_t max_bytes) {
  // The daemon made this file; whatever else sits at the name is not read.
  bool read_only = false;
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == EACCES) {
    read_only = true;
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  }
  if (fd < 0) throw_errno(errno);
  HeldFile held;
  held.fd_ = fd;
  held.shared_ = read_only;  // changed only in a copy of our own
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_errno(errno);
  if (!S_ISREG(st.st_mode)) throw_errno(EINVAL);
  if (static_cast<uint64_t>(st.st_size) > max_bytes) throw_errno(EFBIG);
  held.size_ = static_cast<uint64_t>(st.st_size);
  ::unlink(path.c_str());  // a leftover transfer file is harmless; nothing to report
  return held;
}

size_t HeldFile::read_into(uint64_t offset, std::span<uint8_t> out) const {
  if (fd_ < 0 || offset >= size_) return 0;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), size_ - offset));
  size_t done = 0;
  while (done < want) {
    const ssize_t n = ::pread(fd_, out.data() + done, want - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno);
    }
    if (n == 0) break;  // cut behind our back; what is there is the answer
    done += static_cast<size_t>(n);
  }
  return done;
}

void HeldFile::read(uint64_t offset, size_t length, core::Bytes& out) const {
  const uint64_t start = std::min(offset, size_);
  out.resize(static_cast<size_t>(std::min<uint64_t>(length, size_ - start)));
  out.resize(read_into(start, out));
}

core::Bytes HeldFile::read_all() const {
  core::Bytes out;
  read(0, static_cast<size_t>(size_), out);
  return out;
}

void HeldFile::ensure_file() {
  if (fd_ < 0) fd_ = make_unnamed_file();
}

void HeldFile::own_before_change() {
  if (!shared_) return;
  const int fresh = make_unnamed_file();
  try {
    copy_bytes(fd_, fresh, size_);
  } catch (...) {
    ::close(fresh);
    throw;
  }
  ::close(fd_);
  fd_ = fresh;
  shared_ = false;
}

void HeldFile::write(uint64_t offset, core::ByteView data) {
  if (data.empty()) {
    if (offset > size_) resize(offset);
    return;
  }
  own_before_change();
  ensure_file();
  write_all_at(fd_, offset, data);
  size_ = std::max(size_, offset + data.size());
}

void HeldFile::resize(uint64_t size) {
  if (size == size_) return;
  own_before_change();
  ensure_file();
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) throw_errno(errno);
  size_ = size;
}

void HeldFile::publish(const std::string& path) {
  if (fd_ >= 0) {
    // linkat never replaces or follows what is at the new name.
    const std::string self = fmt::format("/proc/self/fd/{}", fd_);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      shared_ = true;
      return;
    }
    if (errno == EEXIST) throw_errno(EEXIST);
    // A file taken from the daemon (no link count left), or no /proc: copied.
  }
  const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) throw_errno(errno);
  try {
    if (fd_ >= 0) copy_bytes(fd_, out, size_);
  } catch (...) {
    ::close(out);
    ::unlink(path.c_str());  // ours, made above; a partial copy helps nobody
    throw;
  }
  if (::close(out) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    throw_errno(err);
  }
}

}  // namespace morvane::mount
