// The discovered-peer route of the local API.
#pragma once

#include "daemon/api/http_types.h"
#include "daemon/node/databases.h"
#include "daemon/node/services.h"
#include "daemon/runtime/runtime.h"

namespace morvane::daemon {

namespace discovery {
class Discovery;
}  // namespace discovery

// GET /discovery/peers: the nodes local discovery has listed, in the order
// they were found, as a JSON array of DiscoveredPeer, less those that have
// become peers since (by id, at whatever address); never fails.
awaitable<api::Response> handle_discovered_peers(const ServiceSlot<discovery::Discovery>& discovery,
                                                 Databases& databases);

}  // namespace morvane::daemon
