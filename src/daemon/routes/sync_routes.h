// POST /sync: runs a synchronisation pass now and answers when it ends, or
// "running" when it takes longer than the wait limit (it goes on then).
#pragma once

#include <chrono>
#include <memory>

#include "daemon/api/http_types.h"
#include "daemon/runtime/runtime.h"

namespace morvane::daemon {

class AppState;

inline constexpr std::chrono::steady_clock::duration kSyncWaitLimit = std::chrono::seconds(120);

// 200 {"status":"ok"} once the pass ended, 202 {"status":"running"} after
// `wait_limit`. A pass already under way is followed by one more, shared by
// every request made while it runs.
awaitable<api::Response> handle_sync(std::shared_ptr<AppState> state,
                                     std::chrono::steady_clock::duration wait_limit = kSyncWaitLimit);

}  // namespace morvane::daemon
