// Creating or overwriting a file so that its content survives a crash.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/env/env.h"

namespace morvane::core::env {

// Writes `data` into the file opened with `options` (its mode applies before
// the umask, unlike Env::write_new_file), then syncs the file and its
// directory: once this returns the content survives a crash. A file this call
// created is removed again when writing it fails.
void write_file_synced(core::env::Env& env, const std::filesystem::path& p, std::string_view data,
                       const core::env::OpenOptions& options);

}  // namespace morvane::core::env
