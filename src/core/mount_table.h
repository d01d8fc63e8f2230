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

}  // namespace morvane::core
