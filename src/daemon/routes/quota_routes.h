// The quota resize route: changes the space this node offers to others while
// it runs, evicting shards it hosts for other nodes until what it stores fits.
#pragma once

#include "core/api/records.h"
#include "daemon/api/http_types.h"
#include "daemon/runtime/runtime.h"

namespace morvane::daemon {

class AppState;

// POST /quota/resize (p2p::resize_contributed_space). 422 when the new
// quota is below what the owner's own local shards take or above the disk's
// size, 500 when a database fails.
awaitable<api::Response> handle_resize_quota(AppState& state, const core::api::ResizeQuotaRequest& body);

}  // namespace morvane::daemon
