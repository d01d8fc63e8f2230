// The local API's route table: every route the daemon serves, in one place.
// Matching and the bearer-token check are api::Router's.
#pragma once

#include <memory>

#include "daemon/api/router.h"

namespace morvane::daemon {

class AppState;

// Registers the routes in route-table order behind the bearer-token check
// (the token is the node's API token). The body limit is the server's.
std::shared_ptr<const api::Router> build_router(std::shared_ptr<AppState> state);

}  // namespace morvane::daemon
