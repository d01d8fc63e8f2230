// The node's own daemon and mount as the client finds them: through the
// node's pid file, config.conf and the mount table, never by a program name
// or a default that might belong to another node.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <system_error>
#include <optional>
#include <string>
#include <vector>

#include "core/daemon_pid.h"
#include "core/env/env.h"
#include "core/env/layout.h"
#include "core/mount_table.h"

namespace morvane::cli {

inline constexpr const char* kNodeDefaultMountpoint = "/mnt/morvane";

// config.conf's [mount] mountpoint (the default when the file names none);
// nothing without a readable config.conf: a node that has never been set up
// has no mount of its own to look for.
std::optional<std::string> node_mountpoint(const core::env::NodeLayout& layout);

// The node's peer id, which its mount carries as its source (nothing when
// the node has none yet, and then no mount is taken for its own).
std::optional<std::string> node_id(const core::env::NodeLayout& layout);

using core::MountAt;
using core::MountOwner;
inline constexpr const char* kMountTable = "/proc/self/mounts";
// Who has the mount on top of `mountpoint`, links in its path followed as
// the kernel follows them. `node_mountpoint`: it is the node's configured
// mount point, where an unnamed mount of an earlier build is the node's.
MountAt mount_at(const std::string& mountpoint, const std::optional<std::string>& own_id,
                 const std::filesystem::path& table = kMountTable, bool node_mountpoint = false);
inline bool own_mount_present(const std::string& mountpoint, const std::optional<std::string>& own_id,
                              const std::filesystem::path& table = kMountTable, bool node_mountpoint = false) {
  return mount_at(mountpoint, own_id, table, node_mountpoint).owner == MountOwner::Own;
}
// Whether `mountpoint` is the one config.conf names for the node.
bool is_node_mountpoint(const std::string& mountpoint, const core::env::NodeLayout& layout);

// Throws, saying which files a mount on `mountpoint` would hide and how to
// move them, when it holds any (the node's mark aside).
void refuse_hiding_files(const std::string& mountpoint);

// What became of an unmount by fusermount3 (or fusermount when fusermount3
// cannot be started). Their words are kept, not shown: a failure is told in
// the client's own terms.
struct UnmountResult {
  enum class Kind {
    Done,
    Busy,     // a process has its working directory or a file there
    Failed,
    Missing,  // neither program could be started
  } kind = Kind::Failed;
  std::optional<int> code;    // Failed: the exit code, nothing for a signal
  std::string message;        // Failed: the program's last line
  std::error_code start_error;  // Missing: why the last could not start
};
// `lazy` detaches a busy mount at once; it goes when its last user leaves.
UnmountResult unmount_mount(core::env::Env& env, const std::string& mountpoint, bool lazy = false,
                            const std::vector<std::string>& programs = {"fusermount3", "fusermount"});
// Throws the error that tells why an unmount of `mountpoint` failed.
[[noreturn]] void throw_unmount_failure(const UnmountResult& r, const std::string& mountpoint);

// The node's mount point: config.conf's, else the default.
std::string node_mountpoint_or_default(const core::env::NodeLayout& layout);

// A mount point is free for the node when it carries no mount but the
// node's own and is not another node's: init leaves in each node's mount
// point a mark naming the node's config.conf, and a mark counts while that
// file still names the mount point.
using core::kMountpointMark;
bool mountpoint_free_for(const std::string& mountpoint, const core::env::NodeLayout& layout,
                         const std::filesystem::path& table = "/proc/self/mounts");
// Free for the node and holding nothing yet (missing, or empty but for a
// mark that does not count).
bool mountpoint_unused_for(const std::string& mountpoint, const core::env::NodeLayout& layout,
                           const std::filesystem::path& table = "/proc/self/mounts");
// The first of /mnt/morvane, /mnt/morvane-2, /mnt/morvane-3 ... unused for
// the node (the default when none of the first thousand is); `base` in
// place of /mnt/morvane.
std::string pick_mountpoint(const core::env::NodeLayout& layout,
                            const std::filesystem::path& table = "/proc/self/mounts",
                            const std::string& base = kNodeDefaultMountpoint);
// Leaves the node's mark in its mount point (best effort: a mount point the
// owner cannot write to keeps no mark).
void mark_mountpoint(const std::string& mountpoint, const core::env::NodeLayout& layout);

// A mount of this node while no daemon of the node runs (it was killed):
// every access to it fails and nothing will serve it again, so it is
// unmounted. Nothing when there is none; else its mount point and how the
// unmount went.
struct DeadMount {
  std::string mountpoint;
  UnmountResult result;
};
std::optional<DeadMount> clear_dead_mount(
    core::env::Env& env, const core::env::NodeLayout& layout,
    const std::filesystem::path& table = "/proc/self/mounts",
    const std::vector<std::string>& programs = {"fusermount3", "fusermount"});
// Says that a dead mount was cleared; throws when it could not be.
void report_dead_mount(const DeadMount& dead, std::ostream& out);

// The node's running daemon (its pid file checked), or nothing.
std::optional<core::NodeDaemon> find_own_daemon(const core::env::NodeLayout& layout);

// How long `stop` (and init's and recover's stop) waits for the daemon to go.
inline constexpr std::chrono::seconds kDaemonExitWait{20};

struct StopResult {
  enum class Kind {
    NotRunning,   // no daemon of this node, and its API did not answer
    Stopped,      // it has exited
    StillRunning, // asked, or signalled, and still there after the wait
    Refused,      // /shutdown answered with another status
  } kind = Kind::NotRunning;
  int status = 0;  // the refusal's HTTP status
  pid_t pid = 0;   // the daemon's process id, when it was known
};

// Stops the node's daemon: `post_shutdown` sends POST /shutdown and answers
// its HTTP status, or nothing when the request could not be made. A daemon
// that cannot be reached is sent SIGTERM, but only when the pid file names a
// live daemon of this node. Waits up to `wait` for it to exit.
StopResult stop_node_daemon(const core::env::NodeLayout& layout,
                            const std::function<std::optional<int>()>& post_shutdown,
                            std::chrono::milliseconds wait = kDaemonExitWait);

// The size of a file, 0 when it cannot be read: where new lines will start.
uint64_t file_size_or_zero(const std::filesystem::path& file);
// The last `max_lines` non-empty lines written to `file` at or after
// `offset` (at most the last 64 KiB of them are read); all of a file that
// has become shorter than `offset` (it was rotated).
std::vector<std::string> tail_lines(const std::filesystem::path& file, uint64_t offset,
                                    size_t max_lines);

}  // namespace morvane::cli
