#include "daemon/routes/discovery_routes.h"

#include "daemon/api/extract.h"
#include "daemon/discovery/discovery.h"

namespace morvane::daemon {

awaitable<api::Response> handle_discovered_peers(const ServiceSlot<discovery::Discovery>& discovery) {
  co_return api::json_response(discovery.get().discovered());
}

}  // namespace morvane::daemon
