// Log filters in the form of SPDLOG_LEVEL: "level" and "target=level" items
// separated by commas. Shared by the daemon and the mount program.
#pragma once

#include <spdlog/common.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvane::core {

// A parsed filter: a default level and per-target levels. A target takes the
// level of the longest directive naming it or one of its parent modules.
struct LogFilter {
  spdlog::level::level_enum default_level = spdlog::level::info;
  std::vector<std::pair<std::string, spdlog::level::level_enum>> directives;
  spdlog::level::level_enum level_for(std::string_view target) const;
};

// Parses the items; nothing when any item does not parse or none is given.
std::optional<LogFilter> parse_log_filter(std::string_view text);

}  // namespace morvane::core
