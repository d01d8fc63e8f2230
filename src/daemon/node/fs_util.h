// Small file helpers shared by the daemon's start-up and routes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/file_replace.h"

namespace morvane::daemon {

// Reads a whole file. On failure returns nothing and fills `ec` when given.
std::optional<std::string> read_file(const std::filesystem::path& p, std::error_code* ec = nullptr);

// True when the path's metadata can be read (symbolic links followed).
bool path_exists(const std::filesystem::path& p);

// Whole-file replacement lives in the core library.
using core::write_file_atomic;

// The permission bits of an existing file, or `fallback` when it has none.
mode_t file_mode_or(const std::filesystem::path& p, mode_t fallback);

// Creates a directory and its parents with mode 0777 (before the umask).
void create_dirs(const std::filesystem::path& p, std::error_code& ec);

}  // namespace morvane::daemon
