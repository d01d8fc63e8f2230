// A worker of the mount exerciser: holds file descriptors and runs one
// command a line from stdin against them, answering one line on stdout.
//   open SLOT FLAGS PATH      -> ok | err ERRNO
//   pwrite SLOT OFFSET LEN SEED, write SLOT LEN SEED -> ok N | err ERRNO
//   pread SLOT OFFSET LEN     -> ok N DIGEST | err ERRNO
//   ftruncate SLOT SIZE, fsync SLOT, close SLOT -> ok | err ERRNO
//   fstat SLOT                -> ok SIZE | err ERRNO
//   map SLOT                  -> ok N DIGEST | err ERRNO: a new shared map of
//                                the descriptor's fstat size, read whole
//   hold SLOT                 -> as map, and the map is kept (until close)
//   held SLOT                 -> ok N DIGEST of the kept map, read again
// A map whose pages cannot be read (SIGBUS) answers err 7.
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "mount/exerciser_proto.h"

namespace {

using morvane::mount::exerciser::digest;
using morvane::mount::exerciser::seeded_bytes;

std::string err() { return "err " + std::to_string(errno); }

sigjmp_buf bus_jump;
void on_bus(int) { siglongjmp(bus_jump, 1); }

// The bytes of a map, or nothing when reading them faults.
bool copy_map(const void* map, size_t size, std::string& out) {
  out.assign(size, '\0');
  if (sigsetjmp(bus_jump, 1) != 0) return false;
  if (size > 0) std::memcpy(out.data(), map, size);
  return true;
}

struct Map {
  void* at = nullptr;
  size_t size = 0;
};

std::string map_answer(const Map& m) {
  std::string data;
  if (!copy_map(m.at, m.size, data)) return "err " + std::to_string(SIGBUS);
  return "ok " + std::to_string(data.size()) + " " + std::to_string(digest(data));
}

// A new shared map of the whole file as fstat tells it.
bool map_file(int fd, Map& m) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  m.size = static_cast<size_t>(st.st_size);
  if (m.size == 0) return true;
  m.at = ::mmap(nullptr, m.size, PROT_READ, MAP_SHARED, fd, 0);
  if (m.at == MAP_FAILED) {
    m.at = nullptr;
    return false;
  }
  return true;
}

void unmap(Map& m) {
  if (m.at) ::munmap(m.at, m.size);
  m = {};
}

std::map<int, Map> held_maps;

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
  if (op == "map" || op == "hold") {
    Map m;
    if (!map_file(fd, m)) return err();
    const std::string answer = map_answer(m);
    if (op == "map") {
      unmap(m);
    } else {
      unmap(held_maps[slot]);
      held_maps[slot] = m;
    }
    return answer;
  }
  if (op == "held") {
    auto h = held_maps.find(slot);
    return h == held_maps.end() ? "err " + std::to_string(EBADF) : map_answer(h->second);
  }
  if (op == "close") {
    if (auto h = held_maps.find(slot); h != held_maps.end()) {
      unmap(h->second);
      held_maps.erase(h);
    }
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
  struct sigaction bus {};
  bus.sa_handler = on_bus;
  ::sigaction(SIGBUS, &bus, nullptr);
  std::map<int, int> fds;
  std::string line;
  while (std::getline(std::cin, line)) std::cout << run(fds, line) << std::endl;
  return 0;
}
