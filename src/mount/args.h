// The mount program's command line, in its two calling forms.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace morvane::mount {

inline constexpr std::string_view kUsage =
    "Usage:\n  mount.morvane <source> <mountpoint> [-o options]\n  mount.morvane --mountpoint <path> [--api <url>]";

struct MountArgs {
  std::string mountpoint;
  std::string api_url = "http://127.0.0.1:7475";
  bool allow_other = false;
};

// `argv` with the program path first. The option form when some element is
// "--mountpoint", the mount-helper form (source, mount point, -o list)
// otherwise. Throws "Parsing arguments" over "Missing --mountpoint value" or
// the usage text.
MountArgs parse_mount_args(const std::vector<std::string>& argv);

}  // namespace morvane::mount
