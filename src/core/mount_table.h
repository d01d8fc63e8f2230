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

}  // namespace morvane::core
