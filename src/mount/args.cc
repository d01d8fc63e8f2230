#include "mount/args.h"

#include <algorithm>

#include "core/error.h"

namespace morvane::mount {
namespace {

[[noreturn]] void fail(std::string_view cause) {
  try {
    throw core::Error(std::string(cause));
  } catch (...) {
    core::throw_context("Parsing arguments");
  }
}

// Applies an "-o" list: "allow_other" and "api=<url>" are understood, the
// rest ignored.
void apply_option_list(std::string_view list, MountArgs& args, bool take_api) {
  for (;;) {
    const size_t comma = list.find(',');
    const std::string_view piece = list.substr(0, comma);
    if (piece == "allow_other") args.allow_other = true;
    else if (take_api && piece.starts_with("api=")) args.api_url = std::string(piece.substr(4));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

MountArgs parse_mount_args(const std::vector<std::string>& argv) {
  MountArgs args;
  const auto find = [&](std::string_view what) { return std::find(argv.begin(), argv.end(), what); };
  if (const auto mp = find("--mountpoint"); mp != argv.end()) {
    if (mp + 1 == argv.end()) fail("Missing --mountpoint value");
    args.mountpoint = *(mp + 1);
    if (const auto api = find("--api"); api != argv.end() && api + 1 != argv.end()) args.api_url = *(api + 1);
    // Only the option itself, or an exact "allow_other" in a passed-along
    // option list, opens the mount to other users; a mount point whose name
    // holds those letters does not.
    args.allow_other = find("--allow-other") != argv.end();
    if (const auto o = find("-o"); o != argv.end() && o + 1 != argv.end())
      apply_option_list(*(o + 1), args, /*take_api=*/false);
    return args;
  }
  if (argv.size() < 3) fail(kUsage);
  args.mountpoint = argv[2];
  if (const auto o = find("-o"); o != argv.end() && o + 1 != argv.end()) apply_option_list(*(o + 1), args, true);
  return args;
}

}  // namespace morvane::mount
