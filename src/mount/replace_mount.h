// Putting a live mount in the place of a dead one of this node without the
// mount point ever showing the bare folder beneath.
#pragma once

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

}  // namespace morvane::mount
