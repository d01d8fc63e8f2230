/*
 * Binds each method and path of the local API to the handler function that answers it. The
 * services come in as one Deps value, which is completed, moved into a shared const object and
 * captured by each route's lambda. Routes with a typed body go through json_route and those with
 * typed query parameters through query_route, so their handlers receive a parsed struct. The other
 * routes are plain lambdas that pass on services or the raw request. The finished router is
 * returned as a pointer to const, so registration is over once build_router returns.
 */
#include "daemon/routes/route_table.h"

#include "daemon/api/extract.h"
#include "daemon/routes/check_routes.h"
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

// Takes deps by value because it may fill in instance_id and then moves the whole object into
// shared storage; the caller's own Deps keeps its id as it was.
std::shared_ptr<const api::Router> build_router(routes::Deps deps) {
  using api::Method;
  using api::Request;
  using api::Response;
  // An instance_id that is already set is kept. An empty one is replaced by 16 random bytes
  // written as 32 hex characters, so two calls with an empty id give routers with different ids.
  if (deps.instance_id.empty()) {
    uint8_t run[16];
    deps.env.random_bytes(run);
    deps.instance_id = core::to_hex(run);
  }
  // The router has to be made before the next line: it reads the token and instance_id out of
  // deps, and the std::move below leaves those strings in an unspecified state.
  auto router = std::make_shared<api::Router>(deps.identity.api_token, deps.instance_id);
  // Each lambda copies this pointer, not the Deps behind it, so the routes share one object. It is
  // const, so a handler cannot replace a member, though it can still act on services that Deps
  // refers to, such as session_keys.
  auto d = std::make_shared<const routes::Deps>(std::move(deps));
  // Handlers hold the services for as long as the router lives. Every route is
  // registered here, in the route table's order.
  router->add(Method::Get, "/status", [d](Request&) { return handle_status(*d); });
  // A plain lambda like this is no coroutine: it calls the handler and returns its awaitable. The
  // handler still works on a reference to *d while it runs, so the shared Deps must outlive the
  // request.
  router->add(Method::Get, "/quota", [d](Request&) { return handle_quota(*d); });
  router->add(Method::Get, "/peers", [d](Request&) { return handle_list_peers(d->databases); });
  // Pattern of the body routes: json_route<T> is given a lambda that takes the parsed T, so the
  // handler never sees the JSON text.
  router->add(Method::Post, "/peers/add",
              api::json_route<core::api::AddPeerRequest>(
                  [d](Request&, const core::api::AddPeerRequest& b) -> awaitable<Response> {
                    // The lambda is itself a coroutine, and its captures live in the closure, not
                    // in the coroutine frame. The closure holding d, and the object b refers to,
                    // must therefore stay alive until this co_await has finished.
                    co_return co_await handle_add_peer(*d, b);
                  }));
  // The query counterpart of json_route: a GET has its parameters in the URL, so AddrQuery is
  // filled from the query string.
  router->add(Method::Get, "/peers/impact",
              api::query_route<core::api::AddrQuery>(
                  [d](Request&, const core::api::AddrQuery& q) -> awaitable<Response> {
                    co_return co_await handle_peer_impact(*d, q);
                  }));
  router->add(Method::Post, "/peers/remove",
              api::json_route<core::api::RemovePeerRequest>(
                  [d](Request&, const core::api::RemovePeerRequest& b) -> awaitable<Response> {
                    co_return co_await handle_remove_peer(*d, b);
                  }));
  router->add(Method::Post, "/quota/resize",
              api::json_route<core::api::ResizeQuotaRequest>(
                  [d](Request&, const core::api::ResizeQuotaRequest& b) -> awaitable<Response> {
                    co_return co_await handle_resize_quota(*d, b);
                  }));
  // The file listing is given the databases alone, not the whole Deps; a handler that comes to
  // need another service has to have its call changed here too.
  router->add(Method::Get, "/files",
              api::query_route<core::api::DirQuery>(
                  [d](Request&, const core::api::DirQuery& q) -> awaitable<Response> {
                    co_return co_await handle_list_files(d->databases, q);
                  }));
  router->add(Method::Get, "/files/tree", [d](Request&) { return handle_files_tree(d->databases); });
  router->add(Method::Get, "/files/check",
              api::query_route<core::api::CheckQuery>(
                  [d](Request&, const core::api::CheckQuery& q) -> awaitable<Response> {
                    co_return co_await handle_files_check(*d, q);
                  }));
  router->add(Method::Get, "/files/attr",
              api::query_route<core::api::PathQuery>(
                  [d](Request&, const core::api::PathQuery& q) -> awaitable<Response> {
                    co_return co_await handle_file_attr(d->databases, q);
                  }));
  router->add(Method::Post, "/files/hold",
              api::json_route<core::api::HoldRequest>(
                  [d](Request&, const core::api::HoldRequest& body) -> awaitable<Response> {
                    co_return co_await handle_hold_file(*d, body);
                  }));
  router->add(Method::Post, "/files/release",
              api::json_route<core::api::ReleaseRequest>(
                  [d](Request&, const core::api::ReleaseRequest& body) -> awaitable<Response> {
                    co_return co_await handle_release_hold(*d, body);
                  }));
  // The file to delete is named in the URL path and not in a body, so the lambda takes the Request
  // itself to read the captured parameter and uses neither adapter.
  router->add(Method::Delete, "/files/*path", [d](Request& req) {
    return handle_delete_file(*d, std::string(req.param("path")));
  });
  router->add(Method::Post, "/files/rename",
              api::json_route<core::api::RenameFileRequest>(
                  [d](Request&, const core::api::RenameFileRequest& b) -> awaitable<Response> {
                    co_return co_await handle_rename(*d, b);
                  }));
  router->add(Method::Post, "/dirs/create",
              api::json_route<core::api::CreateDirRequest>(
                  [d](Request&, const core::api::CreateDirRequest& b) -> awaitable<Response> {
                    co_return co_await handle_create_dir(*d, b);
                  }));
  // Registered without json_route because the body is the shard's raw bytes. The handler reads it
  // from the request itself, which also lets it decide whether the body or the query is judged
  // first.
  router->add(Method::Post, "/shards/store",
              [d](Request& req) { return handle_store_shard(*d, req); });
  // The adapter refuses bad requests before the handler runs: a missing JSON content type gives
  // 415, text that is not JSON 400, and a missing field or a negative offset 422.
  router->add(Method::Post, "/shards/challenge",
              api::json_route<core::Challenge>(
                  [d](Request&, const core::Challenge& c) -> awaitable<Response> {
                    co_return co_await handle_challenge(*d, c);
                  }));
  // A literal path wins over this parameter: GET /shards/store is answered 405 and is not looked
  // up as a fragment called store.
  router->add(Method::Get, "/shards/:fragment_id", [d](Request& req) {
    return handle_get_shard(*d, std::string(req.param("fragment_id")));
  });
  router->add(Method::Post, "/session/key",
              api::json_route<core::api::SetSessionKeyBody>(
                  [d](Request&, const core::api::SetSessionKeyBody& body) -> awaitable<Response> {
                    co_return co_await handle_set_session_key(*d, body);
                  }));
  // The query is passed on as raw text because the handler parses it itself: it accepts
  // when=stored, refuses another value of when with 400, and clears at once when there is none.
  router->add(Method::Delete, "/session/key",
              [d](Request& req) { return handle_clear_session_key(*d, req.query); });
  router->add(Method::Post, "/sync", [d](Request&) { return handle_sync(d->sync); });
  router->add(Method::Post, "/admin/restore",
              [d](Request& req) { return handle_restore_manifest(*d, req); });
  router->add(Method::Post, "/shutdown", [d](Request&) { return handle_shutdown(d->shutdown); });
  router->add(Method::Get, "/discovery/peers",
              [d](Request&) { return handle_discovered_peers(d->discovery, d->databases); });
  // File transfers.
  router->add(Method::Post, "/files/push",
              api::json_route<core::api::PushRequest>(
                  [d](Request&, const core::api::PushRequest& body) -> awaitable<Response> {
                    co_return co_await handle_push(*d, body);
                  }));
  // Takes the same PushRequest as /files/push but goes to a different handler, so a change to that
  // struct affects both routes.
  router->add(Method::Post, "/files/queue",
              api::json_route<core::api::PushRequest>(
                  [d](Request&, const core::api::PushRequest& body) -> awaitable<Response> {
                    co_return co_await handle_queue_file(*d, body);
                  }));
  router->add(Method::Get, "/files/pull",
              api::query_route<core::api::PullQuery>(
                  [d](Request&, const core::api::PullQuery& query) -> awaitable<Response> {
                    co_return co_await handle_pull(*d, query);
                  }));
  router->add(Method::Post, "/files/patch_chunk",
              api::json_route<core::api::PatchChunkRequest>(
                  [d](Request&, const core::api::PatchChunkRequest& body)
                      -> awaitable<Response> { co_return co_await handle_patch_chunk(*d, body); }));
  return router;
}

}  // namespace morvane::daemon
