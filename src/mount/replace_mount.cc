#include "mount/replace_mount.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

// From <linux/fs.h>, whose <linux/mount.h> clashes with <sys/mount.h>.
#ifndef FS_IOC_GETFLAGS
#define FS_IOC_GETFLAGS _IOR('f', 1, long)
#define FS_IOC_SETFLAGS _IOW('f', 2, long)
#endif
#ifndef FS_IMMUTABLE_FL
#define FS_IMMUTABLE_FL 0x00000010
#endif

#ifndef MOVE_MOUNT_BENEATH
#define MOVE_MOUNT_BENEATH 0x00000200
#endif

namespace morvane::mount {
namespace {

// Marks a folder this program closed to writers, so that a later mount
// program opens it again should this one be killed before its mount.
constexpr const char* kClosedMark = "user.morvane.closed";

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    const int out = fd;
    fd = -1;
    return out;
  }
};

}  // namespace

std::variant<MountedConnection, ReplaceFailure> replace_dead_mount(const std::string& target,
                                                                    std::string_view fsname, bool allow_other) {
  const auto failed = [](const char* step) { return ReplaceFailure{errno, step}; };
  Fd dev{::open("/dev/fuse", O_RDWR | O_CLOEXEC)};
  if (dev.fd < 0) return failed("opening /dev/fuse");
  Fd context{::fsopen("fuse", FSOPEN_CLOEXEC)};
  if (context.fd < 0) return failed("fsopen");
  const auto set = [&](const char* key, const std::string& value) {
    return ::fsconfig(context.fd, FSCONFIG_SET_STRING, key, value.c_str(), 0) == 0;
  };
  const auto flag = [&](const char* key) { return ::fsconfig(context.fd, FSCONFIG_SET_FLAG, key, nullptr, 0) == 0; };
  // What libfuse's own mount passes: the connection, a folder as root, the
  // mounting user, and the permission checks left to the kernel.
  if (!set("source", std::string(fsname)) || !set("fd", std::to_string(dev.fd)) || !set("rootmode", "40000") ||
      !set("user_id", std::to_string(::getuid())) || !set("group_id", std::to_string(::getgid())) ||
      !flag("default_permissions") || (allow_other && !flag("allow_other")))
    return failed("fsconfig");
  if (::fsconfig(context.fd, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0) return failed("creating the mount");
  Fd mount{::fsmount(context.fd, FSMOUNT_CLOEXEC, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV)};
  if (mount.fd < 0) return failed("fsmount");
  if (::move_mount(mount.fd, "", AT_FDCWD, target.c_str(), MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_BENEATH) != 0)
    return failed("mounting beneath the dead mount");
  // The dead mount is on top now, the new one under it: taking the dead one
  // away uncovers the live one in one step. Programs still holding the dead
  // one's files keep their errors.
  // A privileged caller that has just mounted can always detach; should
  // that still fail, the new connection closes here and is dead as well,
  // and the caller's ordinary way clears both.
  if (::umount2(target.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) != 0) return failed("detaching the dead mount");
  MountedConnection out;
  out.fd = dev.release();
  out.session_path = "/dev/fd/" + std::to_string(out.fd);
  return out;
}

std::variant<std::unique_ptr<FolderBeneath>, ReplaceFailure> FolderBeneath::reach(const std::string& target) {
  const std::filesystem::path at(target);
  if (!at.is_absolute() || !at.has_parent_path() || at.filename().empty() || at == at.root_path())
    return ReplaceFailure{EINVAL, "finding the folder's parent"};
  // A copy of the parent's mount alone, without the mounts on top of it:
  // the name there leads to the folder itself, not to the dead mount.
  Fd tree{::open_tree(AT_FDCWD, at.parent_path().c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC)};
  if (tree.fd < 0) return ReplaceFailure{errno, "copying the parent's mount"};
  const int fd = ::openat(tree.fd, at.filename().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return ReplaceFailure{errno, "opening the folder beneath"};
  return std::unique_ptr<FolderBeneath>(new FolderBeneath(tree.release(), fd));
}

FolderBeneath::~FolderBeneath() {
  reopen();
  if (fd_ >= 0) ::close(fd_);
  if (tree_ >= 0) ::close(tree_);
}

std::unique_ptr<FolderBeneath> FolderBeneath::left_closed(const std::string& target) {
  const int fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  int flags = 0;
  char mark = 0;
  if (::fgetxattr(fd, kClosedMark, &mark, 1) != 1 || ::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 ||
      (flags & FS_IMMUTABLE_FL) == 0) {
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<FolderBeneath> folder(new FolderBeneath(-1, fd));
  folder->immutable_set_ = true;
  return folder;
}

bool FolderBeneath::close_to_writers() {
  int flags = 0;
  if (::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
    if (flags & FS_IMMUTABLE_FL) return true;  // the owner's own: left as it is
    flags |= FS_IMMUTABLE_FL;
    // Marked first: an immutable folder takes no new attribute.
    const bool marked = ::fsetxattr(fd_, kClosedMark, "1", 1, 0) == 0;
    if (::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0) {
      immutable_set_ = true;
      return true;
    }
    if (marked) ::fremovexattr(fd_, kClosedMark);
  }
  // No immutable flag here: the write bits keep out every writer but a
  // privileged one.
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return false;
  mode_ = st.st_mode & 07777;
  if ((mode_ & 0222) == 0) return true;
  if (::fchmod(fd_, mode_ & ~0222u) != 0) return false;
  mode_changed_ = true;
  return true;
}

void FolderBeneath::reopen() {
  if (immutable_set_) {
    int flags = 0;
    if (::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      if (::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0) {
        immutable_set_ = false;
        ::fremovexattr(fd_, kClosedMark);
      }
    }
  }
  if (mode_changed_ && ::fchmod(fd_, mode_) == 0) mode_changed_ = false;
}

}  // namespace morvane::mount
