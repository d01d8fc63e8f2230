// The mount program's log: standard error in spdlog's default layout (colour
// unless NO_COLOR is set), and mount.log in the node's logs folder in the
// layout of daemon.log, bounded and rotated as daemon.log is, whoever started
// the program. SPDLOG_LEVEL's directives filter both (default "info").
#pragma once

#include <spdlog/logger.h>

#include <filesystem>
#include <memory>
#include <string_view>

#include "core/env/layout.h"
#include "core/log_file.h"

namespace morvane::mount {

inline constexpr std::string_view kTargetMount = "mount_morvane";
inline constexpr std::string_view kTargetFs = "mount_morvane::fs";

// <logs>/mount.log of the node.
std::filesystem::path mount_log_path(const core::env::NodeLayout& layout);

// Installs the outputs and the filter; first thing in main. A standard
// error (or output) that is mount.log itself, as the client's `mount` sets
// it up, gets no second copy of each line and follows the file through its
// rotations. A log file that cannot be written leaves standard error alone,
// with a warning.
void init_logging(const core::env::NodeLayout& layout, core::LogRotation rotation = {});

// Back to standard error alone, without mount.log (tests).
void reset_logging();

// The logger of a target (the filesystem's or start-up's).
spdlog::logger& log(std::string_view target);

// Writes `text` to mount.log only (one line per line of text, under
// start-up's target), for what standard error has already been shown.
// Nothing when standard error is mount.log itself.
void log_to_file_only(spdlog::level::level_enum level, std::string_view text);

}  // namespace morvane::mount
