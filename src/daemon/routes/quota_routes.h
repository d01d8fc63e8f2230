// The quota routes: the space this node offers to others, what it hosts for
// them in it and what the owner's own shards take beside it (GET /quota),
// and the resize, which changes the offer while the node runs, evicting
// shards it hosts for other nodes until they fit.
#pragma once

#include "core/api/records.h"
#include "core/result.h"
#include "daemon/api/http_types.h"
#include "daemon/node/databases.h"
#include "daemon/pipeline/staging.h"
#include "daemon/routes/deps.h"
#include "daemon/runtime/runtime.h"

namespace morvane::daemon {

// GET /quota, with what staging holds beside the figures: 500 with the quota
// database's error text when its row cannot be read.
awaitable<api::Response> handle_quota(const routes::Deps& deps);

// The contributed space as status and quota both report it: "used" is the
// bytes hosted for other nodes, measured as a peer's store is judged, and
// the owner's own shards are their own figure. Fails with the quota
// database's error text when the contribution cannot be read.
awaitable<core::Result<core::api::QuotaInfo>> contributed_space_figures(const routes::Deps& deps);

// POST /quota/resize (p2p::resize_contributed_space). 422 when the new
// quota is below what the owner's own local shards take or above the disk's
// size, 500 when a database fails.
awaitable<api::Response> handle_resize_quota(const routes::Deps& deps, const core::api::ResizeQuotaRequest& body);

}  // namespace morvane::daemon
