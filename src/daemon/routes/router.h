// The local API's router with every route the daemon serves so far.
#pragma once

#include <memory>

#include "daemon/api/router.h"

namespace morvane::daemon {

struct AppState;

// Registers the routes in route-table order behind the bearer-token check
// (the token is the state's api_token). The body limit is the server's.
std::shared_ptr<const api::Router> build_router(std::shared_ptr<AppState> state);

}  // namespace morvane::daemon
