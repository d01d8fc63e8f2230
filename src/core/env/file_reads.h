// Reads over the Env that answer failure as a value or a fallback instead of
// throwing: a small file's text, whether a path exists, a file's mode.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "core/env/env.h"
#include "core/result.h"

namespace morvane::core::env {

// Whole content of a small regular file (no links, FIFOs or devices, at most
// core::env::kMaxSmallFile bytes), or the system error that kept it from
// being read. The caller wipes the text when it holds a secret.
core::Result<std::string, std::error_code> read_file(core::env::Env& env, const std::filesystem::path& p);

// True when the path's metadata can be read (symbolic links followed).
bool path_exists(core::env::Env& env, const std::filesystem::path& p);

// The permission bits of an existing file (links followed), or `fallback`.
mode_t file_mode_or(core::env::Env& env, const std::filesystem::path& p, mode_t fallback);

}  // namespace morvane::core::env
