// The seam between morvane and the operating system: files, directories,
// random bytes, the clock and child processes. Every file access of the core
// and the daemon goes through an Env that is passed in, never a global, so
// that tests can fail any call or simulate a crash (fault_env.h).
//
// Errors: every call throws std::system_error carrying the errno of the
// failed system call (std::generic_category), and nothing else.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvane::core::env {

using std::filesystem::path;

// How a file is opened. Descriptors are always close-on-exec.
struct OpenOptions {
  enum class Access { Read, Write, ReadWrite };
  Access access = Access::Read;
  bool create = false;     // O_CREAT with `mode` (before the umask)
  bool exclusive = false;  // O_EXCL: fail with EEXIST when the name exists
  bool truncate = false;   // O_TRUNC
  bool append = false;     // O_APPEND
  mode_t mode = 0666;
  // O_NOFOLLOW: a symbolic link as the last component fails with ELOOP.
  bool follow_links = false;
  // Refuse anything but a regular file (FIFOs, devices, directories) with
  // EINVAL; opened non-blocking first so a FIFO cannot hang the caller.
  bool regular_only = true;
  // O_NOATIME: reading leaves the file's access time alone (no inode write
  // per first read under relatime). Only the file's owner (or root) may ask
  // it; where the open is refused for it (EPERM), the file is opened
  // without it.
  bool no_atime = false;

  static OpenOptions read() { return {}; }
  // A new file that must not exist yet.
  static OpenOptions create_new(mode_t mode) {
    OpenOptions o;
    o.access = Access::Write;
    o.create = o.exclusive = true;
    o.mode = mode;
    return o;
  }
};

// How a composed write becomes durable: synced (file and directory) before
// the call returns, or left to a SyncGroup that the caller commits later, so
// that many small files pay one sync together.
enum class Durability { Synced, Deferred };

// Makes durable, in one step, every write, creation, rename and removal made
// on one file system since the group began. A write failure of that file
// system since then fails commit(), even one of another process: the group
// is conservative, never silent.
class SyncGroup {
 public:
  virtual ~SyncGroup() = default;
  virtual void commit() = 0;
};

// An open file. Writes are not durable until sync().
class File {
 public:
  virtual ~File() = default;
  // Reads up to buf.size() bytes at the current offset (EINTR retried); 0 at end.
  virtual size_t read(std::span<uint8_t> buf) = 0;
  // Reads up to buf.size() bytes at `offset` without moving the file offset.
  virtual size_t read_at(uint64_t offset, std::span<uint8_t> buf) = 0;
  // Writes every byte (EINTR and short writes handled) at the current offset.
  virtual void write_all(std::span<const uint8_t> data) = 0;
  void write_all(std::string_view data) {
    write_all(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }
  // Writes every byte at `offset` without moving the file offset.
  virtual void write_at(uint64_t offset, std::span<const uint8_t> data) = 0;
  virtual void truncate(uint64_t size) = 0;
  virtual uint64_t size() = 0;
  // The size a regular-only open saw when it checked the file, where the
  // open kept it: for a file read whole at once, which saves asking again.
  virtual std::optional<uint64_t> size_at_open() const { return std::nullopt; }
  // fdatasync-or-stronger: the bytes written so far survive a crash.
  virtual void sync() = 0;
  // fchmod: the permission bits exactly, whatever the umask.
  virtual void chmod(mode_t mode) = 0;
  // Closes the descriptor and reports a failed close (the destructor closes
  // silently when this was not called).
  virtual void close() = 0;
  // The descriptor, for the few callers that must hand it on (SQLite locks).
  virtual int fd() const = 0;
};

struct FileInfo {
  enum class Type { Regular, Directory, Symlink, Other };
  Type type = Type::Other;
  uint64_t size = 0;
  mode_t mode = 0;  // permission bits only
  uid_t uid = 0;
  int64_t mtime_secs = 0;
  // Which file it is, to tell when two names lead to the same one.
  uint64_t device = 0;
  uint64_t inode = 0;
};

// A child program: an argument vector (never a shell) plus added variables.
struct SpawnOptions {
  std::vector<std::string> argv = {};  // argv[0] is the program path
  std::vector<std::pair<std::string, std::string>> env_add = {};
  bool new_session = false;      // setsid() in the child
  bool null_stdio = false;       // stdin, stdout and stderr on /dev/null
  // With null_stdio: standard output and error go here instead.
  int output_fd = -1;
  // When set (and null_stdio is not), the child's standard output; its
  // standard input is then /dev/null and its standard error the caller's.
  int stdout_fd = -1;
};

class Env {
 public:
  virtual ~Env() = default;

  // ---- files ----
  virtual std::unique_ptr<File> open(const path& p, const OpenOptions& options) = 0;
  virtual void rename(const path& from, const path& to) = 0;
  // Removes a file or an empty directory; false when it did not exist.
  virtual bool remove(const path& p) = 0;
  // mkdir with `mode` (before the umask); false when a directory (or a link
  // to one) is already there.
  virtual bool create_dir(const path& p, mode_t mode) = 0;

  // The composed operations below are built from the primitives above (and
  // sync_dir, random_bytes), so that a wrapping Env sees and can fail each step.

  // Whole content of a regular file, refusing links (unless `follow_links`),
  // FIFOs and anything over `max_bytes` (EFBIG). The buffer is sized once so
  // no stray copy of a secret is left behind by a reallocation.
  virtual std::string read_file(const path& p, size_t max_bytes, bool follow_links = false);
  // Replaces `p` with `data` through a temporary in the same directory that is
  // written, given `mode`, synced and renamed over it, then syncs the
  // directory: a crash at any moment leaves either the old or the new content.
  // On failure the temporary is removed and `p` is untouched.
  // Deferred: neither the file nor the directory is synced; a SyncGroup
  // begun before the call makes both durable.
  virtual void replace_file(const path& p, std::string_view data, mode_t mode,
                            Durability durability = Durability::Synced);
  // Writes a new file that must not exist (O_EXCL), given `mode` exactly,
  // syncs it and its directory. A file it created is removed on failure.
  virtual void write_new_file(const path& p, std::string_view data, mode_t mode);
  // Creates `p` and its missing parents with `mode` (before the umask); the
  // parent of each directory created is synced.
  virtual void create_dirs(const path& p, mode_t mode = 0777);
  virtual void sync_dir(const path& dir) = 0;
  // A group over the file system that holds the directory `within`; it
  // covers what is done from this call on.
  virtual std::unique_ptr<SyncGroup> begin_sync_group(const path& within) = 0;
  // Names (not paths) in `dir`, without "." and "..", in no fixed order.
  virtual std::vector<std::string> list_dir(const path& dir) = 0;
  // The names in `dir` with the status stat(dir / name, follow_links) gives
  // each, nullopt where it cannot be read; fails as list_dir does.
  virtual std::vector<std::pair<std::string, std::optional<FileInfo>>> list_dir_stats(const path& dir,
                                                                                     bool follow_links);
  // lstat (stat when `follow_links`): nullopt when nothing is there (ENOENT,
  // ENOTDIR).
  virtual std::optional<FileInfo> stat(const path& p, bool follow_links = false) = 0;
  virtual void chmod(const path& p, mode_t mode) = 0;

  // ---- random bytes, clock ----
  virtual void random_bytes(std::span<uint8_t> out) = 0;
  virtual std::chrono::system_clock::time_point now() = 0;

  // ---- child processes ----
  // Starts a program with every inherited descriptor above 2 closed; returns its pid.
  virtual pid_t spawn(const SpawnOptions& options) = 0;
};

// The real operating system. One instance serves the whole process; pass it
// on from the composition root rather than calling this deep inside.
Env& default_env();

// An open descriptor as a File, which owns and closes it; `p` names it in
// errors. For callers that open files relative to a directory descriptor.
std::unique_ptr<File> file_from_fd(int fd, path p);

// Bounds for the small files a node reads whole.
inline constexpr size_t kMaxSmallFile = 1 << 20;

}  // namespace morvane::core::env
