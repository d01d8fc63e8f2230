// Putting a live mount in the place of a dead one of this node without the
// mount point ever showing the bare folder beneath.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace morvane::mount {

// A FUSE connection already mounted: its /dev/fuse descriptor, and the path
// that hands it to the session layer in place of a mount point.
struct MountedConnection {
  int fd = -1;
  std::string session_path;  // "/dev/fd/N"
};

// Mounts a new connection beneath the dead mount on top of `target` and then
// detaches the dead one, so that programs using the path go from "not
// connected" straight to the live mount: nothing they write in between can
// land in the folder under it. Takes the mount options of a normal mount
// (the source `fsname`, default_permissions, allow_other when asked).
// Answers why it could not (an errno, and the step that failed) when the
// caller lacks the privilege or the kernel cannot mount beneath; nothing has
// changed then.
struct ReplaceFailure {
  int error = 0;
  std::string step;
};
std::variant<MountedConnection, ReplaceFailure> replace_dead_mount(const std::string& target,
                                                                    std::string_view fsname, bool allow_other);

// The folder under the mount on a mount point, reached through a private
// copy of its parent's mount, where no mount covers it. Where the new mount
// cannot go beneath the dead one, the folder is closed to writers before the
// dead one is taken away and opened again once the new one covers it: a
// program writing by path in between is refused (EPERM, or EACCES where the
// filesystem has no immutable flag) and nothing lands on the local disk.
class FolderBeneath {
 public:
  // The folder under `target` (resolved, absolute). Answers why it could not
  // be reached instead (no privilege to copy a mount, a kernel before 5.2).
  static std::variant<std::unique_ptr<FolderBeneath>, ReplaceFailure> reach(const std::string& target);
  // The folder on `target` (no mount on it) when a mount program that
  // closed it to writers ended before its mount covered it (killed): it is
  // opened again once the mount is made. Nothing for any other folder, an
  // immutable one of the owner's own included.
  static std::unique_ptr<FolderBeneath> left_closed(const std::string& target);
  ~FolderBeneath();
  FolderBeneath(const FolderBeneath&) = delete;
  FolderBeneath& operator=(const FolderBeneath&) = delete;

  // The folder itself, also while a mount covers it, and its parent in the
  // same copy of the mount (a rename reaches only a folder of that copy).
  int fd() const { return fd_; }
  int parent_fd() const { return tree_; }
  // Writers are refused from here on: the immutable flag, or the write bits
  // taken away where the filesystem has no such flag. False (errno set)
  // when neither could be done.
  bool close_to_writers();
  // Undoes close_to_writers; also done when the object goes.
  void reopen();

 private:
  FolderBeneath(int tree, int fd) : tree_(tree), fd_(fd) {}
  int tree_ = -1;
  int fd_ = -1;
  bool immutable_set_ = false;
  bool mode_changed_ = false;
  unsigned mode_ = 0;
};

}  // namespace morvane::mount
