// Opens of one name through the mount while that name is pushed again from
// elsewhere and other programs keep the mount busy: how many opens fail, and
// with what (ESTALE above all: an open of a name that exists must open a
// version of it).
//
//   mount_open_bench <mount program> <scratch dir> [opens] [push every ms] [busy programs]
//
// Defaults: 10000 opens, a push every 200 ms, 8 busy programs (each writing,
// reading back and removing small files in a folder of its own). The daemon
// is the mount tests' daemon in memory, which answers the mount program's
// routes as the daemon does. Needs /dev/fuse; prints one line of figures and
// ends with status 1 when an open failed.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "mount/memory_daemon_test_util.h"
#include "testing/fuse_checks.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A busy program: small files written, read back and removed in `dir`,
// without end. Forked before any thread starts; it waits for one byte on
// `go` (the mount is up) and is ended by a signal.
[[noreturn]] void busy(const std::string& dir, int go) {
  char byte = 0;
  if (::read(go, &byte, 1) != 1) ::_exit(0);
  ::mkdir(dir.c_str(), 0755);
  char name[4096], data[4096];
  std::memset(data, 'b', sizeof data);
  for (unsigned i = 0;; ++i) {
    std::snprintf(name, sizeof name, "%s/f%u", dir.c_str(), i % 16);
    const int fd = ::open(name, O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      if (::write(fd, data, sizeof data) < 0) {
        // a failed write is only load here
      }
      ::close(fd);
    }
    const int rd = ::open(name, O_RDONLY | O_CLOEXEC);
    if (rd >= 0) {
      while (::read(rd, data, sizeof data) > 0) {
      }
      ::close(rd);
    }
    if (i % 4 == 3) ::unlink(name);
  }
}

std::string errno_name(int e) {
  switch (e) {
    case ESTALE: return "ESTALE";
    case ENOENT: return "ENOENT";
    case EIO: return "EIO";
    case ENOTCONN: return "ENOTCONN";
    default: return "errno " + std::to_string(e);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <mount program> <scratch dir> [opens] [push every ms] [busy programs]\n",
                 argv[0]);
    return 2;
  }
  const std::string program = argv[1];
  const fs::path scratch = argv[2];
  const long opens = argc > 3 ? std::atol(argv[3]) : 10000;
  const auto push_every = std::chrono::milliseconds(argc > 4 ? std::atol(argv[4]) : 200);
  const int busy_count = argc > 5 ? std::atoi(argv[5]) : 8;
  if (!morvane::testing::fuse_usable()) {
    std::printf("mount_open_bench: FUSE is not usable here, nothing measured\n");
    return 0;
  }
  const fs::path mnt = scratch / "mnt";
  fs::create_directories(mnt);

  int go[2];
  if (::pipe2(go, O_CLOEXEC) != 0) return 1;
  std::vector<pid_t> busy_programs;
  for (int i = 0; i < busy_count; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      busy((mnt / ("busy-" + std::to_string(i))).string(), go[0]);
    }
    if (pid > 0) busy_programs.push_back(pid);
  }
  ::close(go[0]);

  morvane::mount::testing::MemoryDaemon daemon;
  daemon.with_store([](morvane::mount::testing::FakeApi& api) {
    api.keep_calls = false;
    api.put_file("name", morvane::mount::testing::pattern(4096, 0), 1700000000);
  });
  const pid_t mount = morvane::testing::spawn_mount_program(program, mnt, daemon.url(), scratch);
  if (mount <= 0 || !morvane::testing::wait_mounted(mnt, 60s)) {
    std::fprintf(stderr, "mount_open_bench: the mount program did not mount\n");
    return 1;
  }
  const std::string start(static_cast<size_t>(busy_count), 'g');
  if (busy_count > 0 && ::write(go[1], start.data(), start.size()) != static_cast<ssize_t>(start.size())) return 1;

  std::atomic<bool> done{false};
  std::atomic<long> pushes{0};
  std::thread pusher([&] {
    int64_t date = 1700000001;
    while (!done) {
      std::this_thread::sleep_for(push_every);
      const long n = ++pushes;
      daemon.with_store([&](morvane::mount::testing::FakeApi& api) {
        api.put_file("name", morvane::mount::testing::pattern(1000 + static_cast<size_t>(n % 7) * 1000,
                                                               static_cast<uint8_t>(n)),
                     date++);
      });
    }
  });

  std::map<int, long> failed;
  const std::string name = (mnt / "name").string();
  std::vector<char> buffer(64 * 1024);
  const auto began = std::chrono::steady_clock::now();
  for (long i = 0; i < opens; ++i) {
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      ++failed[errno];
      continue;
    }
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  done = true;
  pusher.join();
  for (const pid_t pid : busy_programs) ::kill(pid, SIGKILL);  // this program's own children
  for (const pid_t pid : busy_programs) ::waitpid(pid, nullptr, 0);
  ::close(go[1]);
  morvane::testing::unmount_and_reap(mnt, mount, 30s);

  long failures = 0;
  std::string by_errno;
  for (const auto& [e, n] : failed) {
    failures += n;
    by_errno += " " + errno_name(e) + "=" + std::to_string(n);
  }
  std::printf("mount_open_bench: %ld opens in %.1f s (%.0f/s), %ld pushes (every %lld ms), %d busy programs: "
              "%ld failed%s\n",
              opens, seconds, static_cast<double>(opens) / seconds, pushes.load(),
              static_cast<long long>(push_every.count()), busy_count, failures, by_errno.c_str());
  return failures == 0 ? 0 : 1;
}
