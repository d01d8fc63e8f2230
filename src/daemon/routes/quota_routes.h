// The quota routes: the space this node offers to others and what its own
// files take (GET /quota), and the resize, which changes the offer while the
// node runs, evicting shards it hosts for other nodes until what it stores fits.
#pragma once

#include "core/api/records.h"
#include "daemon/api/http_types.h"
#include "daemon/node/databases.h"
#include "daemon/pipeline/staging.h"
#include "daemon/routes/deps.h"
#include "daemon/runtime/runtime.h"

namespace morvane::daemon {

// GET /quota: 500 with the quota database's error text when its row cannot be read.
awaitable<api::Response> handle_quota(const routes::Deps& deps);
// The same with what staging holds measured beforehand.
awaitable<api::Response> handle_quota(Databases& databases, pipeline::StagingFigures staging = {});

// The bytes of the node's own files (directories count nothing): the one
// "used" figure that status and quota both report. A manifest failure
// counts as nothing used.
awaitable<uint64_t> own_file_bytes(Databases& databases);

// POST /quota/resize (p2p::resize_contributed_space). 422 when the new
// quota is below what the owner's own local shards take or above the disk's
// size, 500 when a database fails.
awaitable<api::Response> handle_resize_quota(const routes::Deps& deps, const core::api::ResizeQuotaRequest& body);

}  // namespace morvane::daemon
