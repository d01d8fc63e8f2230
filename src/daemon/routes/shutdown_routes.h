// POST /shutdown: the orderly stop of the daemon, asked through the API.
#pragma once

#include "daemon/api/http_types.h"
#include "daemon/runtime/runtime.h"

namespace morvane::daemon {

class AppState;

// Fires the shutdown signal once; 204, also when it has fired before.
awaitable<api::Response> handle_shutdown(AppState& state);

}  // namespace morvane::daemon
