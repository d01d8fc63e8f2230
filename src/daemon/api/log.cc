#include "daemon/api/log.h"

#include <spdlog/spdlog.h>

namespace morvane::daemon::api {

std::shared_ptr<spdlog::logger> api_log() {
  static constexpr const char* kName = "morvane_daemon::api";
  if (auto existing = spdlog::get(kName)) return existing;
  auto fallback = spdlog::default_logger()->clone(kName);
  // Another thread may have registered it meanwhile; either copy logs the same.
  try {
    spdlog::register_logger(fallback);
  } catch (const spdlog::spdlog_ex&) {
    if (auto existing = spdlog::get(kName)) return existing;
  }
  return fallback;
}

}  // namespace morvane::daemon::api
