#include "mount/replace_mount.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#ifndef MOVE_MOUNT_BENEATH
#define MOVE_MOUNT_BENEATH 0x00000200
#endif

namespace morvane::mount {
namespace {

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

}  // namespace morvane::mount
