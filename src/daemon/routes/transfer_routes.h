// File transfer routes: push, queue, pull and patch_chunk. File contents go
// through transfer files ("/tmp/morvane_..."), never through the HTTP body.
#pragma once

#include "core/api/records.h"
#include "daemon/api/http_types.h"
#include "daemon/routes/deps.h"
#include "daemon/runtime/runtime.h"

namespace morvane::daemon {

// POST /files/push: 200 "Uploaded {}"; 400 for a rejected path; 500 with
// the upload's outermost error.
awaitable<api::Response> handle_push(const routes::Deps& deps, const core::api::PushRequest& req);
// POST /files/queue: moves the transfer file into the inbox and records it
// as queued; 200 "Queued {}".
awaitable<api::Response> handle_queue_file(const routes::Deps& deps, const core::api::PushRequest& req);
// GET /files/pull: 200 "Downloaded to {}".
awaitable<api::Response> handle_pull(const routes::Deps& deps, const core::api::PullQuery& query);
// POST /files/patch_chunk: 200 "ok"; 400 when the bytes are not exactly the
// stored chunk at that index.
awaitable<api::Response> handle_patch_chunk(const routes::Deps& deps,
                                            const core::api::PatchChunkRequest& req);

}  // namespace morvane::daemon
