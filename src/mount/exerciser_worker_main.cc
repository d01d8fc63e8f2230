// A worker of the mount exerciser: holds file descriptors and runs one
// command a line from stdin against them, answering one line on stdout.
//   open SLOT FLAGS PATH      -> ok | err ERRNO
//   pwrite SLOT OFFSET LEN SEED, write SLOT LEN SEED -> ok N | err ERRNO
//   pread SLOT OFFSET LEN     -> ok N DIGEST | err ERRNO
//   ftruncate SLOT SIZE, fsync SLOT, close SLOT -> ok | err ERRNO
//   fstat SLOT                -> ok SIZE | err ERRNO
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "mount/exerciser_proto.h"

namespace {

using morvane::mount::exerciser::digest;
using morvane::mount::exerciser::seeded_bytes;

std::string err() { return "err " + std::to_string(errno); }

std::string run(std::map<int, int>& fds, const std::string& line) {
  std::istringstream in(line);
  std::string op;
  int slot = 0;
  in >> op >> slot;
  if (op == "open") {
    int flags = 0;
    in >> flags;
    std::string path;
    std::getline(in >> std::ws, path);
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) return err();
    fds[slot] = fd;
    return "ok";
  }
  auto it = fds.find(slot);
  if (it == fds.end()) return "err " + std::to_string(EBADF);
  const int fd = it->second;
  if (op == "pwrite" || op == "write") {
    uint64_t offset = 0, length = 0, seed = 0;
    if (op == "pwrite") in >> offset;
    in >> length >> seed;
    const std::string data = seeded_bytes(seed, length);
    const ssize_t n = op == "pwrite" ? ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset))
                                     : ::write(fd, data.data(), data.size());
    return n < 0 ? err() : "ok " + std::to_string(n);
  }
  if (op == "pread") {
    uint64_t offset = 0, length = 0;
    in >> offset >> length;
    std::string data(length, '\0');
    size_t done = 0;
    while (done < length) {
      const ssize_t n = ::pread(fd, data.data() + done, length - done, static_cast<off_t>(offset + done));
      if (n < 0) return err();
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    data.resize(done);
    return "ok " + std::to_string(done) + " " + std::to_string(digest(data));
  }
  if (op == "ftruncate") {
    uint64_t size = 0;
    in >> size;
    return ::ftruncate(fd, static_cast<off_t>(size)) == 0 ? "ok" : err();
  }
  if (op == "fsync") return ::fsync(fd) == 0 ? "ok" : err();
  if (op == "fstat") {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? "ok " + std::to_string(st.st_size) : err();
  }
  if (op == "close") {
    fds.erase(it);
    return ::close(fd) == 0 ? "ok" : err();
  }
  return "err " + std::to_string(EINVAL);
}

}  // namespace

int main() {
  // Some runs hold a thousand handles and more in one worker.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  std::map<int, int> fds;
  std::string line;
  while (std::getline(std::cin, line)) std::cout << run(fds, line) << std::endl;
  return 0;
}
