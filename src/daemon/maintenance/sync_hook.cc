#include "daemon/maintenance/sync_hook.h"

namespace morvane::daemon::maintenance {

// The pass itself (inbox distribution, check and repair, rebalance, prune)
// plugs in here.
awaitable<void> sync_pass_hook(std::shared_ptr<AppState>) { co_return; }

}  // namespace morvane::daemon::maintenance
