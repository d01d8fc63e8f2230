// The discovered-peer route of the local API.
#pragma once

#include "daemon/api/http_types.h"
#include "daemon/runtime/runtime.h"

namespace morvane::daemon {

class AppState;

// GET /discovery/peers: the nodes local discovery has listed, in the order
// they were found, as a JSON array of DiscoveredPeer; never fails.
awaitable<api::Response> handle_discovered_peers(AppState& state);

}  // namespace morvane::daemon
