// Empty bodies of the start-up hooks; see startup_hooks.h.
#include "daemon/node/startup_hooks.h"

#include "daemon/node/app_state.h"

namespace morvane::daemon {

awaitable<void> run_background_loop(uint64_t, std::shared_ptr<AppState>) { co_return; }

}  // namespace morvane::daemon
