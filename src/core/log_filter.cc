/*
 * Turns comma-separated filter text into a LogFilter and picks the level for a log target.
 * parse_log_filter cuts the text at commas, trims each item and hands its level word to
 * parse_level; one bad item discards the whole filter. level_for then scans the stored directives
 * and falls back to default_level when none matches.
 */
#include "core/log_filter.h"

#include <cctype>

namespace morvane::core {
namespace {

std::optional<spdlog::level::level_enum> parse_level(std::string_view s) {
  std::string l;
  for (char c : s) l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (l == "trace") return spdlog::level::trace;
  if (l == "debug") return spdlog::level::debug;
  if (l == "info") return spdlog::level::info;
  if (l == "warn" || l == "warning") return spdlog::level::warn;
  if (l == "error" || l == "err") return spdlog::level::err;
  if (l == "critical") return spdlog::level::critical;
  if (l == "off") return spdlog::level::off;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

spdlog::level::level_enum LogFilter::level_for(std::string_view target) const {
  size_t best = 0;
  bool found = false;
  auto level = default_level;
  for (const auto& [name, lvl] : directives) {
    // A longer target matches only when "::" follows the name: "net" covers "net::peer" but not
    // "network".
    bool matches = target == name ||
                   (target.size() > name.size() + 1 && target.substr(0, name.size()) == name &&
                    target.substr(name.size(), 2) == "::");
    // The longest name wins; with >= a later directive for the same name replaces an earlier one.
    if (matches && (!found || name.size() >= best)) {
      best = name.size();
      found = true;
      level = lvl;
    }
  }
  return level;
}

std::optional<LogFilter> parse_log_filter(std::string_view text) {
  LogFilter f;
  bool any = false;
  while (true) {
    auto comma = text.find(',');
    auto item = trim(text.substr(0, comma));
    // Empty items are skipped, so "info,,net=debug," parses, while text holding only commas gives
    // nothing.
    if (!item.empty()) {
      any = true;
      auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        auto lvl = parse_level(item);
        if (!lvl) return std::nullopt;
        // A later plain level overrides an earlier one.
        f.default_level = *lvl;
      } else {
        auto name = trim(item.substr(0, eq));
        auto lvl = parse_level(trim(item.substr(eq + 1)));
        if (name.empty() || !lvl) return std::nullopt;
        f.directives.emplace_back(std::string(name), *lvl);
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  return f;
}

}  // namespace morvane::core
