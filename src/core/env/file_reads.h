// Small file helpers of the daemon's start-up and routes, over the Env.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/env/env.h"
#include "core/result.h"

namespace morvane::daemon {

// Whole content of a small regular file (no links, FIFOs or devices, at most
// core::env::kMaxSmallFile bytes), or the system error that kept it from
// being read. The caller wipes the text when it holds a secret.
core::Result<std::string, std::error_code> read_file(core::env::Env& env, const std::filesystem::path& p);

// True when the path's metadata can be read (symbolic links followed).
bool path_exists(core::env::Env& env, const std::filesystem::path& p);

// The permission bits of an existing file (links followed), or `fallback`.
mode_t file_mode_or(core::env::Env& env, const std::filesystem::path& p, mode_t fallback);

// Writes `data` into the file opened with `options` (its mode applies before
// the umask, unlike Env::write_new_file), then syncs the file and its
// directory: once this returns the content survives a crash. A file this call
// created is removed again when writing it fails.
void write_file_synced(core::env::Env& env, const std::filesystem::path& p, std::string_view data,
                       const core::env::OpenOptions& options);

}  // namespace morvane::daemon
