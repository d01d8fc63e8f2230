// The real operating system for tests that work on real files, and
// shorthands that open the databases through it. Only the programs' main
// functions choose the real env in production code; tests take it here.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/db/manifest.h"
#include "core/db/quota_db.h"
#include "core/env/env.h"

namespace morvane::testing {

inline core::env::Env& real_env() { return core::env::default_env(); }

}  // namespace morvane::testing

// Under the core's names, so a test reads as the daemon's own calls do.
namespace morvane::core {

inline Manifest open_manifest(const std::filesystem::path& file, std::optional<std::string_view> key,
                              std::chrono::milliseconds busy_timeout = sqlite::kBusyTimeout) {
  return open_manifest(testing::real_env(), file, key, busy_timeout);
}

inline QuotaDb open_quota_db(const std::filesystem::path& file) {
  return open_quota_db(testing::real_env(), file);
}

}  // namespace morvane::core
