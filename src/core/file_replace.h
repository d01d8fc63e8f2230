// Crash-safe replacement of a whole file.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace morvane::core {

// Replaces `path` with `data` through a temporary file in the same directory
// that is written, given `mode`, fsynced and renamed over the target, then
// syncs the directory; a stop at any moment leaves either the old or the new
// content. Throws std::system_error on failure (the temporary is removed).
void write_file_atomic(const std::filesystem::path& path, std::string_view data, mode_t mode);

}  // namespace morvane::core
