#include "daemon/routes/discovery_routes.h"

#include "daemon/api/extract.h"
#include "daemon/discovery/discovery.h"
#include "daemon/node/app_state.h"

namespace morvane::daemon {

awaitable<api::Response> handle_discovered_peers(AppState& state) {
  co_return api::json_response(state.discovery.get().discovered());
}

}  // namespace morvane::daemon
