// The kernel side: mounts MountFs over libfuse's low-level interface and
// serves its requests one at a time on the calling thread.
#pragma once

#include <functional>
#include <string>

#define FUSE_USE_VERSION 35
#include <fuse3/fuse_lowlevel.h>

#include "mount/mount_fs.h"

namespace morvane::mount {

// The mount options, in order: fsname (the mount's source, which names the
// node it serves), default_permissions, and allow_other when asked for.
std::string mount_options(bool allow_other, std::string_view fsname = "morvane");

// What the filesystem asks of the kernel at init: no atomic open-with-
// truncate (the kernel then sends the truncation as a size change, which
// the filesystem applies to the buffer), no kernel write-back cache (the
// buffers here are the only write-back), and read answers spliced from the
// held files where libfuse can.
void configure_connection(fuse_conn_info& conn);

// Has SIGINT and SIGTERM ask a serving mount to unmount itself and end
// (serve_mount answers which one came) instead of killing the program,
// which would leave the mount dead. A signal that comes before the mount
// is served ends it as soon as it is made.
void unmount_on_stop_signals();

// Mounts `fs` on the mount point and serves it until it is unmounted;
// `on_mounted` runs once the mount is made, before the first request is
// served; `mountpoint` may also be "/dev/fd/N", a connection already
// mounted. `mounted_here` is asked after each change of this program's mount
// table: once it says the mount is no longer there (unmounted, or detached
// lazily) and no file or folder is open on it, the session ends, also when
// another mount namespace still holds a copy of the mount. After
// unmount_on_stop_signals, a stop signal unmounts (lazily: programs inside
// keep what they hold, new ones see the folder) and ends the session.
// Answers the stop signal that ended it, or 0. Throws "FUSE mount failed"
// over the system's error.
int serve_mount(MountFs& fs, const std::string& mountpoint, bool allow_other, std::string_view fsname = "morvane",
                const std::function<void()>& on_mounted = {}, const std::function<bool()>& mounted_here = {});

}  // namespace morvane::mount
