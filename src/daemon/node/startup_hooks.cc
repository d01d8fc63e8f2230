// Empty bodies of the start-up hooks; see startup_hooks.h.
#include "daemon/node/startup_hooks.h"

#include "daemon/node/app_state.h"

namespace morvane::daemon {

awaitable<void> run_circuit_registration(std::string, std::shared_ptr<AppState>) { co_return; }
void start_discovery(asio::any_io_executor, const std::string&, uint16_t, const std::shared_ptr<AppState>&,
                     const std::string&, bool) {}
awaitable<void> run_background_loop(uint64_t, std::shared_ptr<AppState>) { co_return; }

}  // namespace morvane::daemon
