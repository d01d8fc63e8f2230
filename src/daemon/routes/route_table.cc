#include "daemon/routes/route_table.h"

#include "daemon/api/extract.h"
#include "daemon/node/app_state.h"
#include "daemon/routes/discovery_routes.h"
#include "daemon/routes/file_routes.h"
#include "daemon/routes/peer_routes.h"
#include "daemon/routes/quota_routes.h"
#include "daemon/routes/restore_routes.h"
#include "daemon/routes/session_key_routes.h"
#include "daemon/routes/shard_routes.h"
#include "daemon/routes/shutdown_routes.h"
#include "daemon/routes/status_routes.h"
#include "daemon/routes/sync_routes.h"
#include "daemon/routes/transfer_routes.h"

namespace morvane::daemon {

std::shared_ptr<const api::Router> build_router(std::shared_ptr<AppState> state) {
  using api::Method;
  using api::Request;
  using api::Response;
  auto router = std::make_shared<api::Router>(state->identity().api_token);
  // Handlers hold the state for as long as the router lives. Every route is
  // registered here, in the route table's order.
  router->add(Method::Get, "/status", [state](Request&) { return handle_status(*state); });
  router->add(Method::Get, "/quota", [state](Request&) { return handle_quota(*state); });
  router->add(Method::Get, "/peers", [state](Request&) { return handle_list_peers(*state); });
  router->add(Method::Post, "/peers/add",
              api::json_route<core::api::AddPeerRequest>(
                  [state](Request&, const core::api::AddPeerRequest& b) -> awaitable<Response> {
                    co_return co_await handle_add_peer(state, b);
                  }));
  router->add(Method::Get, "/peers/impact",
              api::query_route<core::api::AddrQuery>(
                  [state](Request&, const core::api::AddrQuery& q) -> awaitable<Response> {
                    co_return co_await handle_peer_impact(*state, q);
                  }));
  router->add(Method::Post, "/peers/remove",
              api::json_route<core::api::RemovePeerRequest>(
                  [state](Request&, const core::api::RemovePeerRequest& b) -> awaitable<Response> {
                    co_return co_await handle_remove_peer(state, b);
                  }));
  router->add(Method::Post, "/quota/resize",
              api::json_route<core::api::ResizeQuotaRequest>(
                  [state](Request&, const core::api::ResizeQuotaRequest& b) -> awaitable<Response> {
                    co_return co_await handle_resize_quota(*state, b);
                  }));
  router->add(Method::Get, "/files",
              api::query_route<core::api::DirQuery>(
                  [state](Request&, const core::api::DirQuery& q) -> awaitable<Response> {
                    co_return co_await handle_list_files(*state, q);
                  }));
  router->add(Method::Get, "/files/tree", [state](Request&) { return handle_files_tree(*state); });
  router->add(Method::Get, "/files/check", [state](Request&) { return handle_files_check(*state); });
  router->add(Method::Get, "/files/attr",
              api::query_route<core::api::PathQuery>(
                  [state](Request&, const core::api::PathQuery& q) -> awaitable<Response> {
                    co_return co_await handle_file_attr(*state, q);
                  }));
  router->add(Method::Delete, "/files/*path", [state](Request& req) {
    return handle_delete_file(state, std::string(req.param("path")));
  });
  router->add(Method::Post, "/files/rename",
              api::json_route<core::api::RenameFileRequest>(
                  [state](Request&, const core::api::RenameFileRequest& b) -> awaitable<Response> {
                    co_return co_await handle_rename(*state, b);
                  }));
  router->add(Method::Post, "/dirs/create",
              api::json_route<core::api::CreateDirRequest>(
                  [state](Request&, const core::api::CreateDirRequest& b) -> awaitable<Response> {
                    co_return co_await handle_create_dir(*state, b);
                  }));
  router->add(Method::Post, "/shards/store",
              [state](Request& req) { return handle_store_shard(*state, req); });
  router->add(Method::Post, "/shards/challenge",
              api::json_route<core::Challenge>(
                  [state](Request&, const core::Challenge& c) -> awaitable<Response> {
                    co_return co_await handle_challenge(*state, c);
                  }));
  router->add(Method::Get, "/shards/:fragment_id", [state](Request& req) {
    return handle_get_shard(*state, std::string(req.param("fragment_id")));
  });
  router->add(Method::Post, "/session/key",
              api::json_route<core::api::SetSessionKeyBody>(
                  [state](Request&, const core::api::SetSessionKeyBody& body) -> awaitable<Response> {
                    co_return co_await handle_set_session_key(*state, body);
                  }));
  router->add(Method::Delete, "/session/key",
              [state](Request&) { return handle_clear_session_key(*state); });
  router->add(Method::Post, "/sync", [state](Request&) { return handle_sync(state); });
  router->add(Method::Post, "/admin/restore",
              [state](Request& req) { return handle_restore_manifest(*state, req); });
  router->add(Method::Post, "/shutdown", [state](Request&) { return handle_shutdown(*state); });
  router->add(Method::Get, "/discovery/peers",
              [state](Request&) { return handle_discovered_peers(*state); });
  // File transfers.
  router->add(Method::Post, "/files/push",
              api::json_route<core::api::PushRequest>(
                  [state](Request&, const core::api::PushRequest& body) -> awaitable<Response> {
                    co_return co_await handle_push(*state, body);
                  }));
  router->add(Method::Post, "/files/queue",
              api::json_route<core::api::PushRequest>(
                  [state](Request&, const core::api::PushRequest& body) -> awaitable<Response> {
                    co_return co_await handle_queue_file(*state, body);
                  }));
  router->add(Method::Get, "/files/pull",
              api::query_route<core::api::PullQuery>(
                  [state](Request&, const core::api::PullQuery& query) -> awaitable<Response> {
                    co_return co_await handle_pull(*state, query);
                  }));
  router->add(Method::Post, "/files/patch_chunk",
              api::json_route<core::api::PatchChunkRequest>(
                  [state](Request&, const core::api::PatchChunkRequest& body)
                      -> awaitable<Response> { co_return co_await handle_patch_chunk(*state, body); }));
  return router;
}

}  // namespace morvane::daemon
