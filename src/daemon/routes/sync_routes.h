// POST /sync: runs a synchronisation pass now and answers when it ends, or
// "running" when it takes longer than the wait limit (it goes on then).
#pragma once

#include <chrono>

#include "daemon/api/http_types.h"
#include "daemon/maintenance/deps.h"
#include "daemon/runtime/runtime.h"

namespace morvane::daemon {

inline constexpr std::chrono::steady_clock::duration kSyncWaitLimit = std::chrono::seconds(120);

// 200 {"status":"ok"} once the pass ended, 202 {"status":"running"} after
// `wait_limit`. A pass already under way is followed by one more, shared by
// every request made while it runs.
awaitable<api::Response> handle_sync(maintenance::Deps deps,
                                     std::chrono::steady_clock::duration wait_limit = kSyncWaitLimit);

}  // namespace morvane::daemon
