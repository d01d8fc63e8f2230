/*
 * Logs each stop request before firing the shared signal, then answers with an empty 204.
 */
#include "daemon/routes/shutdown_routes.h"

#include "daemon/logging/logging.h"

namespace morvane::daemon {

awaitable<api::Response> handle_shutdown(ShutdownSignal& shutdown) {
  logger(kTargetApi)->info("Shutdown requested via API");
  shutdown.fire();
  co_return api::Response::empty(204);
}

}  // namespace morvane::daemon
