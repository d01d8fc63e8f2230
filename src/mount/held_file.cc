#include "mount/held_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <linux/falloc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <utility>

#include "mount/daemon_api.h"

namespace morvane::mount {
namespace {

[[noreturn]] void throw_errno(int err) { throw std::system_error(err, std::generic_category()); }

std::atomic<size_t> g_descriptors{0};

int counted(int fd) {
  if (fd >= 0) ++g_descriptors;
  return fd;
}

// Packed copies start on page boundaries, so the range a copy frees is
// whole pages the file system can give back.
constexpr uint64_t kSpillAlign = 4096;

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

// `size` bytes of `from` from `from_at` into `to` at `to_at`, in the kernel
// where it can; a source found shorter leaves zeros after its end.
void copy_bytes(int from, int to, uint64_t size, uint64_t from_at = 0, uint64_t to_at = 0) {
  loff_t in = static_cast<loff_t>(from_at), out = static_cast<loff_t>(to_at);
  const uint64_t stop = from_at + size;
  while (static_cast<uint64_t>(in) < stop) {
    const ssize_t n = ::copy_file_range(from, &in, to, &out, stop - static_cast<uint64_t>(in), 0);
    if (n > 0) continue;
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) throw_errno(errno);
    // No kernel copy between these files: through a buffer.
    core::Bytes buf(std::min<uint64_t>(stop - static_cast<uint64_t>(in), uint64_t{1} << 20));
    while (static_cast<uint64_t>(in) < stop) {
      const uint64_t left = stop - static_cast<uint64_t>(in);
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
  if (to_at == 0 && ::ftruncate(to, static_cast<off_t>(size)) != 0) throw_errno(errno);
}

}  // namespace

SpillFile::~SpillFile() {
  if (fd >= 0) ::close(fd);
}

size_t HeldFile::open_descriptors() { return g_descriptors.load(); }

void HeldFile::close_own() {
  if (spill_) {
    // The range goes back to the file system; the spill file lives on for
    // the other copies in it.
    if (size_ > 0)
      ::fallocate(spill_->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(base_),
                  static_cast<off_t>(size_));  // a file system that cannot punch keeps the bytes till the end
    spill_.reset();
  } else if (fd_ >= 0) {
    ::close(fd_);
    --g_descriptors;
  }
  fd_ = -1;
  base_ = 0;
}

HeldFile::~HeldFile() { close_own(); }

HeldFile::HeldFile(HeldFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      size_(std::exchange(o.size_, 0)),
      shared_(std::exchange(o.shared_, false)),
      base_(std::exchange(o.base_, 0)),
      spill_(std::move(o.spill_)) {}

HeldFile& HeldFile::operator=(HeldFile&& o) noexcept {
  if (this != &o) {
    close_own();
    fd_ = std::exchange(o.fd_, -1);
    size_ = std::exchange(o.size_, 0);
    shared_ = std::exchange(o.shared_, false);
    base_ = std::exchange(o.base_, 0);
    spill_ = std::move(o.spill_);
  }
  return *this;
}

void HeldFile::pack_into(const std::shared_ptr<SpillFile>& spill) {
  if (spill_ || fd_ < 0) return;
  if (spill->fd < 0) spill->fd = make_unnamed_file();
  const uint64_t at = (spill->end + kSpillAlign - 1) / kSpillAlign * kSpillAlign;
  copy_bytes(fd_, spill->fd, size_, 0, at);
  spill->end = at + size_;
  ::close(fd_);
  --g_descriptors;
  fd_ = spill->fd;
  base_ = at;
  spill_ = spill;
  shared_ = true;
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
  held.fd_ = counted(fd);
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
    const ssize_t n = ::pread(fd_, out.data() + done, want - done, static_cast<off_t>(base_ + offset + done));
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
  if (fd_ < 0) fd_ = counted(make_unnamed_file());
}

void HeldFile::own_before_change() {
  if (!shared_) return;
  const int fresh = make_unnamed_file();
  try {
    copy_bytes(fd_, fresh, size_, base_);
  } catch (...) {
    ::close(fresh);
    throw;
  }
  close_own();
  fd_ = counted(fresh);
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
  if (fd_ >= 0 && !spill_) {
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
    if (fd_ >= 0) copy_bytes(fd_, out, size_, base_);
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
