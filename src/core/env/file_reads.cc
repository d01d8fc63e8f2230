/*
 * Wraps the throwing Env reads so that a std::system_error becomes an error code, false or a
 * fallback mode; other exceptions still reach the caller.
 */
#include "core/env/file_reads.h"

namespace morvane::core::env {

core::Result<std::string, std::error_code> read_file(core::env::Env& env, const std::filesystem::path& p) {
  try {
    return core::success<std::string, std::error_code>(env.read_file(p, core::env::kMaxSmallFile));
  } catch (const std::system_error& e) {
    return core::failure<std::string, std::error_code>(e.code());
  }
}

bool path_exists(core::env::Env& env, const std::filesystem::path& p) {
  try {
    // With links followed, a link whose target is gone also counts as not there.
    return env.stat(p, /*follow_links=*/true).has_value();
  } catch (const std::system_error&) {
    return false;  // metadata that cannot be read counts as nothing there
  }
}

mode_t file_mode_or(core::env::Env& env, const std::filesystem::path& p, mode_t fallback) {
  try {
    if (auto info = env.stat(p, /*follow_links=*/true)) return info->mode;
  } catch (const std::system_error&) {
    // fall back below
  }
  return fallback;
}

}  // namespace morvane::core::env
