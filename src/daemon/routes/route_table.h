// The local API's route table: every route the daemon serves, in one place.
// Matching and the bearer-token check are api::Router's.
#pragma once

#include <memory>

#include "daemon/api/router.h"
#include "daemon/routes/deps.h"

namespace morvane::daemon {

// Registers the routes in route-table order behind the bearer-token check
// (the token is the node's API token). The body limit is the server's.
std::shared_ptr<const api::Router> build_router(routes::Deps deps);

}  // namespace morvane::daemon
