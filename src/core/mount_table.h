// The kernel's table of mounts (/proc/mounts, /proc/self/mounts): one line
// a mount, fields split at single blanks (source, mount point, type,
// options, ...). Blanks, tabs, newlines and backslashes inside the paths are
// written as three-digit octal escapes (\040, \011, \012, \134); the entries
// here hold the paths as the system names them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::core {

struct MountEntry {
  std::string source;
  std::string mountpoint;
  std::string type;  // empty when the line has no third field
};

// The entries of a table's text, in order. A line with fewer than two
// fields is skipped; a carriage return ending a line is dropped.
std::vector<MountEntry> parse_mount_table(std::string_view text);

// The table at `table` read and parsed; nothing when it cannot be read.
std::optional<std::vector<MountEntry>> read_mount_table(const std::filesystem::path& table = "/proc/self/mounts");

// The first entry whose mount point is exactly `mountpoint`, or null.
const MountEntry* find_mount(const std::vector<MountEntry>& table, std::string_view mountpoint);
// The last such entry: the mount on top, which the path shows and an
// unmount of the path removes; null when there is none.
const MountEntry* top_mount(const std::vector<MountEntry>& table, std::string_view mountpoint);

// The source (fsname) the mount program gives its mount: "morvane:" and the
// peer id of the node whose files it serves, so that nodes sharing a machine
// can tell their mounts apart. Just "morvane" for an id that could not be
// carried as a mount option (empty, or other than letters and digits).
std::string node_mount_source(std::string_view peer_id);
// A FUSE mount made by this system's mount program, of whichever node.
bool is_morvane_mount(const MountEntry& entry);

// Whose mount is on top of a mount point.
enum class MountOwner {
  None,       // nothing is mounted there
  Own,        // this node's mount program
  OtherNode,  // the mount program of another node
  Foreign,    // another filesystem
};
struct MountAt {
  MountOwner owner = MountOwner::None;
  std::string type;  // the filesystem type of the mount on top
};
// Who has the mount on top of `mountpoint` (resolved as resolve_mountpoint
// does). Mounts made before mounts carried the node's id are named plainly
// "morvane": on the node's own configured mount point (`node_mountpoint`)
// such a mount is the node's, elsewhere it cannot be told from another
// node's. A node without an id owns no mount.
MountAt mount_owner(const std::vector<MountEntry>& table, const std::string& mountpoint,
                    const std::optional<std::string>& own_id, bool node_mountpoint);

// Where a mount on `path` lands and the mount table lists it: made absolute
// and normal, links followed (as the kernel follows them when it mounts).
// The last component itself is never looked into, only read as a link, so
// a dead or hung mount there neither fails nor stalls the answer; a part
// that does not exist is kept as named.
std::string resolve_mountpoint(const std::string& path);
// Both name the same place once resolved.
bool same_mountpoint(const std::string& a, const std::string& b);

// The mark init leaves in a node's mount point; it is the node's own and
// not counted among the files a mount would hide.
inline constexpr const char* kMountpointMark = ".morvane-node";

// What a mount on a folder would hide: how many entries it holds beside
// the mark, and the first few of their names in order.
struct HiddenFiles {
  size_t count = 0;
  std::vector<std::string> first;
};
// Nothing when `dir` cannot be listed (missing, not a folder, a dead mount).
std::optional<HiddenFiles> files_under_mountpoint(const std::string& dir, size_t max_names = 3);
// The first names, and an ellipsis when there are more: "a, b, c, …".
std::string describe_files(const HiddenFiles& files);

// Entries of a mount point that a mount would hide, moved into a new folder
// under `aside_root` (made 0700, named by the UTC time) so that the mount
// can go on and the owner still finds them. The mark stays.
struct SetAside {
  std::filesystem::path folder;  // empty when nothing was moved
  HiddenFiles moved;             // what was moved, first names in order
  size_t left = 0;               // entries that could not be moved
  std::string failure;           // why (empty when none was left)
};
// `dir_fd`: the mount point's folder, opened by the caller.
SetAside set_files_aside(int dir_fd, const std::filesystem::path& aside_root);
// The same into a new folder named `prefix` and the UTC time inside the
// folder `parent_fd` (shown as `parent`): a rename only reaches a folder of
// the same mount, so the folder under a dead mount, reached through a copy
// of its parent's mount, sets its files aside beside itself first.
SetAside set_files_aside(int dir_fd, int parent_fd, const std::filesystem::path& parent, std::string_view prefix);

}  // namespace morvane::core
