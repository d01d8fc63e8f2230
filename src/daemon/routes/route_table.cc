#include "daemon/routes/route_table.h"

#include "daemon/api/extract.h"
#include "daemon/node/app_state.h"
#include "daemon/routes/core_routes.h"

namespace morvane::daemon {

std::shared_ptr<const api::Router> build_router(std::shared_ptr<AppState> state) {
  using api::Method;
  using api::Request;
  using api::Response;
  auto router = std::make_shared<api::Router>(state->identity().api_token);
  // Handlers hold the state for as long as the router lives. Routes of the
  // later subsystems are added here, in the route table's order.
  router->add(Method::Get, "/status", [state](Request&) { return handle_status(*state); });
  router->add(Method::Get, "/quota", [state](Request&) { return handle_quota(*state); });
  router->add(Method::Post, "/session/key",
              api::json_route<core::api::SetSessionKeyBody>(
                  [state](Request&, const core::api::SetSessionKeyBody& body) -> awaitable<Response> {
                    co_return co_await handle_set_session_key(*state, body);
                  }));
  router->add(Method::Delete, "/session/key",
              [state](Request&) { return handle_clear_session_key(*state); });
  router->add(Method::Post, "/shutdown", [state](Request&) { return handle_shutdown(*state); });
  return router;
}

}  // namespace morvane::daemon
