// The synchronisation pass as the background cycle's timed road calls it.
#pragma once

#include <memory>

#include "daemon/runtime/runtime.h"

namespace morvane::daemon {
class AppState;
}

namespace morvane::daemon::maintenance {

// Runs one synchronisation pass to its end; logs its own failures.
awaitable<void> sync_pass_hook(std::shared_ptr<AppState> state);

}  // namespace morvane::daemon::maintenance
