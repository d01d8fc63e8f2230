// The mount program's log: standard error only, spdlog's default layout,
// SPDLOG_LEVEL's directives (default "info"), colour unless NO_COLOR is set.
#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <string_view>

namespace morvane::mount {

inline constexpr std::string_view kTargetMount = "mount_morvane";
inline constexpr std::string_view kTargetFs = "mount_morvane::fs";

// Installs the terminal output and the filter; once, first thing in main.
void init_logging();

// The logger of a target (the filesystem's or start-up's).
spdlog::logger& log(std::string_view target);

}  // namespace morvane::mount
