// Logger of the API module (target "morvane_daemon::api").
#pragma once

#include <memory>

namespace spdlog {
class logger;
}

namespace morvane::daemon::api {

// The registered logger of that name, or a copy of the default logger's sinks
// under that name when start-up has not registered one.
std::shared_ptr<spdlog::logger> api_log();

}  // namespace morvane::daemon::api
