// Small file helpers shared by the daemon's start-up and routes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/env/env.h"

namespace morvane::daemon {

// Reads a whole file. On failure returns nothing and fills `ec` when given.
std::optional<std::string> read_file(const std::filesystem::path& p, std::error_code* ec = nullptr);

// True when the path's metadata can be read (symbolic links followed).
bool path_exists(const std::filesystem::path& p);

// Crash-safe whole-file replacement (Env::replace_file). Until these helpers
// take the node's Env, they use the process's real one.
inline void write_file_atomic(const std::filesystem::path& p, std::string_view data, mode_t mode) {
  core::env::default_env().replace_file(p, data, mode);
}

// The permission bits of an existing file, or `fallback` when it has none.
mode_t file_mode_or(const std::filesystem::path& p, mode_t fallback);

// Creates a directory and its parents with mode 0777 (before the umask).
void create_dirs(const std::filesystem::path& p, std::error_code& ec);

}  // namespace morvane::daemon
