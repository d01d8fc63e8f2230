/*
 * Serves the quota requests by handing the work to the p2p layer and turning its results into
 * JSON, or into an ApiFailure carrying an HTTP status. The figures come in a fixed order: the
 * contribution is read through the quota database first, and the store is measured only when that
 * read succeeds. The quota answer then adds the staging figures to that shared result.
 */
#include "daemon/routes/quota_routes.h"

#include "core/db/manifest.h"
#include "core/db/quota_db.h"
#include "daemon/api/extract.h"
#include "daemon/api/validation.h"
#include "daemon/p2p/contributed_space.h"
#include "daemon/pipeline/staging.h"
#include "daemon/p2p/store_space.h"

namespace morvane::daemon {

awaitable<api::Response> handle_resize_quota(const routes::Deps& deps, const core::api::ResizeQuotaRequest& body) {
  p2p::SpaceDeps space{deps.databases, deps.config, deps.hosted_space,
                       deps.store,     deps.env,    deps.layout.config_path(),
                       deps.runtime.blocking};
  auto resizing = p2p::resize_contributed_space(space, body.bytes);
  auto resized = co_await std::move(resizing);
  if (!resized) throw api::ApiFailure(resized.failure.refused ? 422 : 500, std::move(resized.failure.text));
  // The final 0 is the count of the owner's shards removed from peers, which a resize leaves where
  // they are.
  co_return api::json_response(core::api::ResizeResponse{resized->quota, resized->evicted, 0});
}

awaitable<core::Result<core::api::QuotaInfo>> contributed_space_figures(const routes::Deps& deps) {
  // The exception is caught inside the database job, so the caller gets the error text as a failed
  // Result and picks the status itself.
  auto read_contributed = [](core::QuotaDb& q) -> core::Result<uint64_t> {
    try {
      return core::success(q.read_local_quota().contributed_bytes);
    } catch (const std::exception& e) {
      return core::failure<uint64_t>(e.what());
    }
  };
  auto reading = deps.databases.with_quota(read_contributed);
  auto contributed = co_await std::move(reading);
  if (!contributed) co_return core::failure<core::api::QuotaInfo>(std::move(contributed.failure));
  auto measuring = p2p::measure_store_space(deps.databases, deps.store, deps.runtime.blocking);
  const p2p::StoreSpace space = co_await std::move(measuring);
  core::api::QuotaInfo info;
  info.contributed_bytes = *contributed;
  info.used_bytes = space.hosted;
  // Both figures are unsigned, so the comparison comes before the subtraction: 1000 offered with
  // 647 hosted leaves 353, while 100 offered with 140 hosted gives 0 instead of wrapping round.
  info.available_bytes = space.hosted > info.contributed_bytes ? 0 : info.contributed_bytes - space.hosted;
  info.own_bytes = space.own;
  co_return core::success(info);
}

awaitable<api::Response> handle_quota(const routes::Deps& deps) {
  auto figuring = contributed_space_figures(deps);
  auto figures = co_await std::move(figuring);
  if (!figures) throw api::ApiFailure(500, std::move(figures.failure));
  auto measure = [&env = deps.env, inbox = deps.layout.inbox_dir()] {
    return pipeline::measure_staging(env, inbox);
  };
  const pipeline::StagingFigures staging = co_await run_on(deps.runtime.blocking, std::move(measure));
  core::api::QuotaAnswer answer;
  // Assigning through the base reference fills only the figures shared with QuotaInfo; the staging
  // fields are set after it.
  static_cast<core::api::QuotaInfo&>(answer) = *figures;
  answer.staging_files = staging.files;
  answer.staging_bytes = staging.bytes;
  co_return api::json_response(answer);
}

}  // namespace morvane::daemon
