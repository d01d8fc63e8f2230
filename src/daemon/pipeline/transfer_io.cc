/*
 * Opens source files and writes copies and downloads, raising errors with the errno of the failed
 * call. A source is judged through its open descriptor and read from that same descriptor.
 * Downloaded bytes collect in a randomly named neighbour of the destination; commit closes it,
 * checks the destination name and renames over it, and the destructor unlinks it if commit did not
 * succeed.
 */
#include "daemon/pipeline/transfer_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace morvane::daemon::pipeline {
namespace {

[[noreturn]] void throw_errno(int err) { throw std::system_error(err, std::generic_category()); }

}  // namespace

SourceFile::SourceFile(const std::string& path) {
  // O_NONBLOCK keeps the open of a FIFO without a writer from hanging, so the file type check
  // below gets its turn.
  fd_ = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd_ < 0) throw_errno(errno);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    // Saved first because close may overwrite errno. The close is needed here since a throwing
    // constructor never runs the destructor.
    int err = errno;
    ::close(fd_);
    throw_errno(err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd_);
    throw_errno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  }
  size_ = static_cast<uint64_t>(st.st_size);
  mode_ = st.st_mode & 07777;
}

SourceFile::~SourceFile() {
  if (fd_ >= 0) ::close(fd_);
}

size_t SourceFile::read(std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd_, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno);
    }
    // A short read is not the end; only 0 is.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

core::Bytes SourceFile::read_all() {
  core::Bytes out;
  out.resize(static_cast<size_t>(size_));
  size_t got = read(out);
  // size_ is only the size at opening: if 100 bytes have shrunk to 60, the buffer is cut to 60.
  out.resize(got);
  // The file may have grown since it was opened.
  uint8_t tail[65536];
  while (size_t n = read(tail)) out.insert(out.end(), tail, tail + n);
  return out;
}

void copy_to_new_file(const std::string& from, const std::string& to) {
  SourceFile src(from);
  int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, src.mode());
  if (fd < 0) throw_errno(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  ::fchmod(fd, src.mode());  // the umask may have taken bits away
  core::Bytes buf(1 << 20);
  while (size_t n = src.read(buf)) {
    size_t done = 0;
    while (done < n) {
      ssize_t w = ::write(fd, buf.data() + done, n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        throw_errno(errno);
      }
      done += static_cast<size_t>(w);
    }
  }
}

PendingFile::PendingFile(const std::string& dest) : dest_(dest) {
  std::error_code ec;
  const auto parent = std::filesystem::path(dest).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);  // the open reports it
  uint8_t rnd[8];
  core::random_fill(rnd, sizeof rnd);
  temp_ = dest + ".part-" + core::to_hex(rnd);
  fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) throw_errno(errno);
}

PendingFile::~PendingFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlink(temp_.c_str());
}

void PendingFile::write(core::ByteView data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno);
    }
    done += static_cast<size_t>(n);
  }
}

void PendingFile::commit() {
  // fd_ is cleared even when close fails, so the destructor does not close the number again; it
  // still unlinks the temporary.
  if (::close(fd_) != 0) {
    fd_ = -1;
    throw_errno(errno);
  }
  fd_ = -1;
  struct stat st {};
  // lstat judges the name itself, so a symbolic link is refused with EEXIST. A free name goes
  // straight to the rename.
  if (::lstat(dest_.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) throw_errno(S_ISDIR(st.st_mode) ? EISDIR : EEXIST);
    if (st.st_uid != ::geteuid()) throw_errno(EPERM);  // another user's file stays theirs
  }
  if (::rename(temp_.c_str(), dest_.c_str()) != 0) throw_errno(errno);
  committed_ = true;
}

}  // namespace morvane::daemon::pipeline
