#include "daemon/routes/shutdown_routes.h"

#include "daemon/logging/logging.h"
#include "daemon/node/app_state.h"

namespace morvane::daemon {

awaitable<api::Response> handle_shutdown(AppState& state) {
  logger(kTargetApi)->info("Shutdown requested via API");
  state.shutdown().fire();
  co_return api::Response::empty(204);
}

}  // namespace morvane::daemon
