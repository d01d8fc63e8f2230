// POST /shutdown: the orderly stop of the daemon, asked through the API.
#pragma once

#include "daemon/api/http_types.h"
#include "daemon/node/services.h"
#include "daemon/runtime/runtime.h"

namespace morvane::daemon {

// Fires the shutdown signal once; 204, also when it has fired before.
awaitable<api::Response> handle_shutdown(ShutdownSignal& shutdown);

}  // namespace morvane::daemon
