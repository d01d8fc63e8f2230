// The Env of the real operating system.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <cstring>
#include <system_error>

#include "core/bytes.h"
#include "core/env/env.h"

extern char** environ;

namespace morvane::core::env {
namespace {

// Takes the error as a value, so a caller can save errno before a cleanup call overwrites it. The
// generic category keeps code().value() equal to the errno number, which DirSyncs reads back.
[[noreturn]] void fail(int err, const path& p) {
  throw std::system_error(err, std::generic_category(), p.string());
}

// Runs a system call again while it is interrupted by a signal.
template <class F>
auto retry(F&& f) {
  for (;;) {
    auto r = f();
    if (!(r < 0 && errno == EINTR)) return r;
  }
}

void fsync_dir(const path& d) {
  const int fd = retry([&] { return ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) fail(errno, d);
  const int rc = retry([&] { return ::fsync(fd); });
  // Saved before close, which may set errno itself and hide why the fsync failed.
  const int err = errno;
  ::close(fd);
  if (rc != 0) fail(err, d);
}

// Syncs of one directory asked for at once share their fsyncs (many shard
// files renamed into one directory side by side): a caller returns once an
// fsync of the directory that began after its call has ended, so every
// rename it made before is covered, and that fsync's failure is its own.
class DirSyncs {
 public:
  // The fsyncs of a directory are numbered. With number 3 running (started 3, done 2) a new caller
  // gets target 4: fsync 3 may have begun before its rename, so it waits for 3 to end, then runs 4
  // itself or waits for the caller that does. Others that arrive before 4 begins share it.
  void sync(const path& d) {
    std::unique_lock lock(m_);
    // The reference stays valid while the lock is dropped: map nodes do not move when others are
    // inserted, and no entry is erased.
    Dir& dir = dirs_[d.native()];
    const uint64_t target = dir.started + 1;
    while (dir.done < target) {
      if (dir.running) {
        dir.cv.wait(lock);
        continue;
      }
      dir.running = true;
      const uint64_t n = ++dir.started;
      lock.unlock();
      int err = 0;
      try {
        fsync_dir(d);
      } catch (const std::system_error& e) {
        // Kept as a number instead of thrown on, because running must be cleared and the waiters
        // woken before the failure is reported; otherwise they would wait forever.
        err = e.code().value();
      }
      lock.lock();
      dir.running = false;
      dir.done = n;
      if (err != 0) {
        dir.failed = n;
        dir.error = err;
      }
      dir.cv.notify_all();
    }
    // Conservative: a failure of any fsync that could have covered this call fails it.
    if (dir.failed >= target) fail(dir.error, d);
  }

 private:
  struct Dir {
    bool running = false;
    // Numbers of the last fsync begun, ended and failed. One runs at a time, so done never goes
    // back. A later success leaves failed as it is, and callers with a higher target ignore it.
    uint64_t started = 0, done = 0, failed = 0;
    int error = 0;
    std::condition_variable cv;
  };
  std::mutex m_;
  std::map<std::string, Dir> dirs_;
};

// Owns the descriptor and closes it once, in close() or in the destructor. The path serves only
// the error messages, so renaming the file while it is open does no harm.
class PosixFile final : public File {
 public:
  PosixFile(int fd, path p) : fd_(fd), path_(std::move(p)) {}
  std::optional<uint64_t> size_at_open() const override { return opened_size_; }
  void keep_opened_size(uint64_t size) { opened_size_ = size; }
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  size_t read(std::span<uint8_t> buf) override {
    const ssize_t n = retry([&] { return ::read(fd_, buf.data(), buf.size()); });
    if (n < 0) fail(errno, path_);
    return static_cast<size_t>(n);
  }

  // Fills the buffer unless the file ends first: on a 10-byte file, offset 6 with an 8-byte buffer
  // reads 4 bytes, then 0, and returns 4. The file position is left alone.
  size_t read_at(uint64_t offset, std::span<uint8_t> buf) override {
    size_t done = 0;
    while (done < buf.size()) {
      const ssize_t n = retry([&] {
        return ::pread(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
      });
      if (n < 0) fail(errno, path_);
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

  void write_all(std::span<const uint8_t> data) override {
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = retry([&] { return ::write(fd_, data.data() + done, data.size() - done); });
      if (n < 0) fail(errno, path_);
      done += static_cast<size_t>(n);
    }
  }

  void write_at(uint64_t offset, std::span<const uint8_t> data) override {
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = retry([&] {
        return ::pwrite(fd_, data.data() + done, data.size() - done,
                        static_cast<off_t>(offset + done));
      });
      if (n < 0) fail(errno, path_);
      done += static_cast<size_t>(n);
    }
  }

  void truncate(uint64_t size) override {
    if (retry([&] { return ::ftruncate(fd_, static_cast<off_t>(size)); }) != 0) fail(errno, path_);
  }

  uint64_t size() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) fail(errno, path_);
    return static_cast<uint64_t>(st.st_size);
  }

  void sync() override {
    if (retry([&] { return ::fsync(fd_); }) != 0) fail(errno, path_);
  }

  void chmod(mode_t mode) override {
    if (retry([&] { return ::fchmod(fd_, mode); }) != 0) fail(errno, path_);
  }

  // The descriptor is forgotten before the result is looked at, so a second call does nothing and
  // the destructor cannot close a number that another open has since been given.
  void close() override {
    if (fd_ < 0) return;
    // Never retried: on Linux the descriptor is gone even after EINTR.
    const int rc = ::close(std::exchange(fd_, -1));
    if (rc != 0 && errno != EINTR) fail(errno, path_);
  }

  int fd() const override { return fd_; }

 private:
  std::optional<uint64_t> opened_size_;
  int fd_;
  path path_;
};

int open_flags(const OpenOptions& o) {
  int flags = O_CLOEXEC;
  switch (o.access) {
    case OpenOptions::Access::Read: flags |= O_RDONLY; break;
    case OpenOptions::Access::Write: flags |= O_WRONLY; break;
    case OpenOptions::Access::ReadWrite: flags |= O_RDWR; break;
  }
  if (o.create) flags |= O_CREAT;
  if (o.exclusive) flags |= O_EXCL;
  if (o.truncate) flags |= O_TRUNC;
  if (o.append) flags |= O_APPEND;
  if (!o.follow_links) flags |= O_NOFOLLOW;
  // A FIFO with no writer would block the open itself.
  if (o.regular_only) flags |= O_NONBLOCK;
  if (o.no_atime) flags |= O_NOATIME;
  return flags;
}

// syncfs on a descriptor opened when the group began: the file system's
// write-back errors since that moment are reported by the commit.
class PosixSyncGroup final : public SyncGroup {
 public:
  explicit PosixSyncGroup(const path& within) : within_(within) {
    fd_ = retry([&] { return ::open(within.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd_ < 0) fail(errno, within);
  }
  ~PosixSyncGroup() override { ::close(fd_); }
  // syncfs flushes the whole file system that holds the directory, not just the files below it;
  // files on another file system are not covered.
  void commit() override {
    if (retry([&] { return ::syncfs(fd_); }) != 0) fail(errno, within_);
  }

 private:
  path within_;
  int fd_ = -1;
};

class PosixEnv final : public Env {
 public:
  std::unique_ptr<SyncGroup> begin_sync_group(const path& within) override {
    return std::make_unique<PosixSyncGroup>(within);
  }

  std::unique_ptr<File> open(const path& p, const OpenOptions& o) override {
    int flags = open_flags(o);
    int fd = retry([&] { return ::open(p.c_str(), flags, o.mode); });
    if (fd < 0 && errno == EPERM && (flags & O_NOATIME) != 0) {
      // Not the file's owner: its access time is not ours to spare.
      flags &= ~O_NOATIME;
      fd = retry([&] { return ::open(p.c_str(), flags, o.mode); });
    }
    if (fd < 0) fail(errno, p);
    auto file = std::make_unique<PosixFile>(fd, p);
    if (o.regular_only) {
      struct stat st {};
      // Checked on the open descriptor and not by name, so the file checked is the file used, even
      // if the name is replaced meanwhile. A throw from here on closes the descriptor through
      // `file`.
      if (::fstat(fd, &st) != 0) fail(errno, p);
      if (!S_ISREG(st.st_mode)) fail(EINVAL, p);
      // The status flags are the ones opened with, less O_NONBLOCK: no need
      // to read them back first (this open is on every read of the store).
      if (::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) fail(errno, p);
      file->keep_opened_size(static_cast<uint64_t>(st.st_size));
    }
    return file;
  }

  void rename(const path& from, const path& to) override {
    if (retry([&] { return ::rename(from.c_str(), to.c_str()); }) != 0) fail(errno, to);
  }

  // Linux answers EISDIR when unlink meets a directory, which then goes to rmdir and must be
  // empty. False means that nothing was there, also when the directory vanished between the two
  // calls.
  bool remove(const path& p) override {
    if (::unlink(p.c_str()) == 0) return true;
    int err = errno;
    if (err == EISDIR) {
      if (::rmdir(p.c_str()) == 0) return true;
      err = errno;
    }
    if (err == ENOENT) return false;
    fail(err, p);
  }

  bool create_dir(const path& p, mode_t mode) override {
    if (::mkdir(p.c_str(), mode) == 0) return true;
    const int err = errno;
    struct stat st {};
    // EEXIST alone does not say what is there: a directory, or a link to one, counts as already
    // made, while a plain file is an error.
    if (err == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
    fail(err, p);
  }

  void sync_dir(const path& dir) override {
    // parent_path() of a bare file name is empty, and opening an empty path fails with ENOENT.
    const path d = dir.empty() ? path(".") : dir;
    dir_syncs_.sync(d);
  }

  std::vector<std::string> list_dir(const path& dir) override {
    std::vector<std::string> names;
    each_entry(dir, [&](int, std::string_view name) { names.emplace_back(name); });
    return names;
  }

  // Each entry's status by its name within the open directory: no walk of
  // the whole path per entry.
  std::vector<std::pair<std::string, std::optional<FileInfo>>> list_dir_stats(const path& dir,
                                                                             bool follow_links) override {
    std::vector<std::pair<std::string, std::optional<FileInfo>>> out;
    each_entry(dir, [&](int dir_fd, std::string_view name) {
      std::string n(name);
      struct stat st {};
      std::optional<FileInfo> info;
      // An entry whose status cannot be read, such as one removed since it was listed or a
      // dangling link being followed, keeps its name without info and does not fail the whole
      // listing.
      if (::fstatat(dir_fd, n.c_str(), &st, follow_links ? 0 : AT_SYMLINK_NOFOLLOW) == 0) info = info_of(st);
      out.emplace_back(std::move(n), info);
    });
    return out;
  }

  std::optional<FileInfo> stat(const path& p, bool follow_links) override {
    struct stat st {};
    const int rc = follow_links ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
    if (rc != 0) {
      // ENOTDIR means that a part of the path above is no directory, so nothing can exist there.
      // Other errors, such as EACCES, leave the question open and are thrown.
      if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
      fail(errno, p);
    }
    return info_of(st);
  }

  static FileInfo info_of(const struct stat& st) {
    FileInfo info;
    info.type = S_ISREG(st.st_mode)   ? FileInfo::Type::Regular
                : S_ISDIR(st.st_mode) ? FileInfo::Type::Directory
                : S_ISLNK(st.st_mode) ? FileInfo::Type::Symlink
                                      : FileInfo::Type::Other;
    info.size = static_cast<uint64_t>(st.st_size);
    info.mode = st.st_mode & 07777;
    info.uid = st.st_uid;
    info.mtime_secs = st.st_mtim.tv_sec;
    info.device = static_cast<uint64_t>(st.st_dev);
    info.inode = static_cast<uint64_t>(st.st_ino);
    return info;
  }

  // Calls f(directory descriptor, name) for each entry but "." and "..".
  template <class F>
  void each_entry(const path& dir, F&& f) {
    const int fd = retry([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) fail(errno, dir);
    // On success the stream takes over fd and closedir closes it, so only the failure branch
    // closes it by hand.
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      const int err = errno;
      ::close(fd);
      fail(err, dir);
    }
    for (;;) {
      // readdir returns null both at the end and on an error, and only errno tells them apart. It
      // is cleared each round because f may leave a value in it.
      errno = 0;
      const dirent* e = ::readdir(d);
      if (e == nullptr) break;
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") f(fd, name);
    }
    const int err = errno;
    ::closedir(d);
    if (err != 0) fail(err, dir);
  }

  void chmod(const path& p, mode_t mode) override {
    if (::chmod(p.c_str(), mode) != 0) fail(errno, p);
  }

  void random_bytes(std::span<uint8_t> out) override { random_fill(out.data(), out.size()); }

  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }

  pid_t spawn(const SpawnOptions& o) override;

 private:
  DirSyncs dir_syncs_;
};

// posix_spawn with the file actions doing in the child what a fork+exec
// would: descriptors above 2 closed, stdio on /dev/null, a new session.
pid_t PosixEnv::spawn(const SpawnOptions& o) {
  if (o.argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "spawn");
  // The added variables may carry secrets: every copy made here is wiped.
  std::vector<std::string> added;
  for (const auto& [name, value] : o.env_add) added.push_back(name + "=" + value);
  struct Wipe {
    std::vector<std::string>& v;
    ~Wipe() {
      for (auto& s : v) secure_zero(s);
    }
  } wipe{added};
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e) {
    bool replaced = false;
    for (const auto& [name, value] : o.env_add) {
      const size_t n = name.size();
      // An inherited entry is dropped when env_add names the same variable. The '=' test makes the
      // whole name count: adding PATH drops PATH=/bin but keeps PATH_X=1, where '_' follows the
      // four letters.
      replaced = replaced || (std::strncmp(*e, name.c_str(), n) == 0 && (*e)[n] == '=');
    }
    if (!replaced) envp.push_back(*e);
  }
  // envp holds bare pointers into `added`, so that vector must not change from here until the
  // child is started.
  for (auto& s : added) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = o.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0)
    throw std::system_error(rc, std::generic_category());
  if (int rc = ::posix_spawnattr_init(&attr); rc != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    throw std::system_error(rc, std::generic_category());
  }
  // The first error sticks: once rc is set the remaining calls are skipped, and both objects are
  // still destroyed before it is thrown. The posix_spawn functions return their error, so errno is
  // not consulted.
  int rc = 0;
  if (o.null_stdio) {
    rc = rc ? rc : ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (o.output_fd >= 0) {
      rc = rc ? rc : ::posix_spawn_file_actions_adddup2(&actions, o.output_fd, 1);
      rc = rc ? rc : ::posix_spawn_file_actions_adddup2(&actions, o.output_fd, 2);
    } else {
      rc = rc ? rc : ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      rc = rc ? rc : ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
  } else if (o.stdout_fd >= 0) {
    rc = rc ? rc : ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    rc = rc ? rc : ::posix_spawn_file_actions_adddup2(&actions, o.stdout_fd, 1);
  }
  // File actions run in the order they were added, so this one comes last: closing from 3 up any
  // earlier would take output_fd or stdout_fd away before its dup2.
  rc = rc ? rc : ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  short flags = 0;
  if (o.new_session) flags |= POSIX_SPAWN_SETSID;
  rc = rc ? rc : ::posix_spawnattr_setflags(&attr, flags);
  pid_t pid = -1;
  if (rc == 0) {
    // A bare name is looked up on the search path; a path is used as it is.
    const char* program = o.argv[0].c_str();
    rc = o.argv[0].find('/') == std::string::npos
             ? ::posix_spawnp(&pid, program, &actions, &attr, argv.data(), envp.data())
             : ::posix_spawn(&pid, program, &actions, &attr, argv.data(), envp.data());
  }
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  // A program that cannot be executed is reported here too, for instance ENOENT for a missing
  // path. On success the caller has to wait for the pid, or the ended child stays a zombie.
  if (rc != 0) throw std::system_error(rc, std::generic_category());
  return pid;
}

}  // namespace

// One Env for the whole process, made on the first call. Sharing it is what lets sync_dir calls
// from different threads join one fsync.
Env& default_env() {
  static PosixEnv env;
  return env;
}

// The returned File owns fd and closes it. No type check is made, so size_at_open() stays empty.
std::unique_ptr<File> file_from_fd(int fd, path p) { return std::make_unique<PosixFile>(fd, std::move(p)); }

}  // namespace morvane::core::env
