// Transfer files: the "/tmp/morvane_" files through which local programs hand
// file contents to the daemon and take them back.
//
// Their names come from the caller, and /tmp is shared with every local user,
// who may plant links or files under any name there. So a transfer path is
// resolved with no symbolic link anywhere in it, a source is read only when it
// is a regular file, and a destination is written through a new 0600 file in a
// directory that no one else can write, then renamed into place: a rename
// replaces a name, never the contents of whatever the name led to. Names are
// checked with lstat again right before they are removed or renamed.
//
// Every failure is a std::system_error carrying an errno and the path:
//   ELOOP   a symbolic link on the way or at the name
//   EINVAL  a source that is not a regular file (EISDIR for a directory)
//   EPERM   a destination directory owned by another user, or writable by
//           others without the sticky bit
//   EEXIST  a destination name that holds something other than a regular file
//           of the daemon's own (EISDIR for a directory)
//   others  as the system calls report them (ENOENT, EACCES, ...)
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/env/env.h"

namespace morvane::daemon::pipeline {

// An owned descriptor, closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// A transfer file opened for reading.
struct TransferSource {
  std::string path;                       // as the caller gave it
  std::unique_ptr<core::env::File> file;  // read-only, at offset 0
  uint64_t size = 0;
  mode_t mode = 0;  // permission bits
  // Where the name lives, to find it again for a removal or a rename.
  UniqueFd dir;
  std::string name;
  uint64_t device = 0;
  uint64_t inode = 0;
};

// Opens `path` for reading when it names a regular file reached without any
// symbolic link. FIFOs and devices are refused before they are opened.
TransferSource open_transfer_source(std::string_view path);

// Removes the source's name when it still leads to the file that was opened
// (checked with lstat first); true when removed. Never throws.
bool remove_transfer_source(TransferSource& source) noexcept;

// Moves the source to `dest`, a path of the daemon's own (the inbox): a rename
// when the name still leads to the opened file and both lie on one file
// system; otherwise the opened file's bytes are copied to `dest` (created
// with the source's permission bits) and the source's name is removed, a
// failure to remove it ignored. A failed copy throws its error and leaves
// neither `dest` nor any change to the source.
void move_transfer_source(TransferSource& source, const std::filesystem::path& dest);

// A destination being written: a new 0600 file under a temporary name beside
// the destination. commit() puts it in place; dropping it uncommitted removes
// the temporary.
class TransferDestination {
 public:
  TransferDestination(TransferDestination&& o) noexcept { *this = std::move(o); }
  TransferDestination& operator=(TransferDestination&&) noexcept;
  ~TransferDestination();

  core::env::File& file() { return *file_; }
  const std::string& path() const { return path_; }

  // Renames the temporary over the destination name. The name may be free or
  // hold a regular file owned by the daemon's user (an earlier transfer file,
  // replaced); anything else throws and the temporary is removed. The file
  // stays open for the caller.
  void commit();

 private:
  friend TransferDestination create_transfer_destination(core::env::Env&, std::string_view, bool, mode_t);
  TransferDestination() = default;
  void discard() noexcept;

  std::string path_;
  UniqueFd dir_;
  std::string name_;
  std::string temp_name_;
  std::unique_ptr<core::env::File> file_;
  bool pending_ = false;
};

// Starts writing the destination `path`. Its directory must be reached without
// symbolic links, be owned by the daemon's user or root, and be writable by no
// one else unless it is sticky (like /tmp). With `create_parents` missing
// directories are made with `dir_mode` (before the umask) and must then pass
// the same checks. A name already holding anything but a regular file of the
// daemon's own is refused here, before any work is done. The temporary's
// name is drawn from `env`'s randomness.
TransferDestination create_transfer_destination(core::env::Env& env, std::string_view path,
                                                bool create_parents = false, mode_t dir_mode = 0777);

namespace detail {
// The directory at the absolute `dir`, opened (O_PATH) without following any
// symbolic link: through openat2 when the kernel has it, else component by
// component; `force_walk` takes the second road (for tests).
UniqueFd open_dir_no_links(const std::filesystem::path& dir, bool create_missing, mode_t mode,
                           bool force_walk = false);
}  // namespace detail

}  // namespace morvane::daemon::pipeline
