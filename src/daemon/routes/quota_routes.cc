#include "daemon/routes/quota_routes.h"

#include "daemon/api/extract.h"
#include "daemon/api/validation.h"
#include "daemon/node/app_state.h"
#include "daemon/p2p/contributed_space.h"

namespace morvane::daemon {

awaitable<api::Response> handle_resize_quota(AppState& state, const core::api::ResizeQuotaRequest& body) {
  p2p::SpaceDeps deps{state.databases(), state.config(),     state.hosted_space(),
                      state.shard_store(), state.env(), state.layout().config_path()};
  auto resizing = p2p::resize_contributed_space(deps, body.bytes);
  auto resized = co_await std::move(resizing);
  if (!resized) throw api::ApiFailure(resized.failure.refused ? 422 : 500, std::move(resized.failure.text));
  co_return api::json_response(core::api::ResizeResponse{resized->quota, resized->evicted, 0});
}

}  // namespace morvane::daemon
