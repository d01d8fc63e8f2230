#include "daemon/routes/quota_routes.h"

#include "core/db/manifest.h"
#include "core/db/quota_db.h"
#include "daemon/api/extract.h"
#include "daemon/api/validation.h"
#include "daemon/p2p/contributed_space.h"
#include "daemon/pipeline/staging.h"

namespace morvane::daemon {

awaitable<api::Response> handle_resize_quota(const routes::Deps& deps, const core::api::ResizeQuotaRequest& body) {
  p2p::SpaceDeps space{deps.databases, deps.config, deps.hosted_space,
                       deps.store,     deps.env,    deps.layout.config_path(),
                       deps.runtime.blocking};
  auto resizing = p2p::resize_contributed_space(space, body.bytes);
  auto resized = co_await std::move(resizing);
  if (!resized) throw api::ApiFailure(resized.failure.refused ? 422 : 500, std::move(resized.failure.text));
  co_return api::json_response(core::api::ResizeResponse{resized->quota, resized->evicted, 0});
}

awaitable<uint64_t> own_file_bytes(Databases& databases) {
  auto total_files = [](core::Manifest& m) -> uint64_t {
    try {
      return m.total_file_bytes();
    } catch (const std::exception&) {
      return 0;
    }
  };
  try {
    auto summing = databases.with_manifest(total_files);
    co_return co_await std::move(summing);
  } catch (const std::exception&) {
    co_return 0;  // the manifest is not open
  }
}

awaitable<api::Response> handle_quota(const routes::Deps& deps) {
  auto measure = [&env = deps.env, inbox = deps.layout.inbox_dir()] {
    return pipeline::measure_staging(env, inbox);
  };
  const pipeline::StagingFigures staging = co_await run_on(deps.runtime.blocking, std::move(measure));
  auto answering = handle_quota(deps.databases, staging);
  co_return co_await std::move(answering);
}

awaitable<api::Response> handle_quota(Databases& databases, pipeline::StagingFigures staging) {
  auto read_contributed = [](core::QuotaDb& q) -> core::Result<uint64_t> {
    try {
      return core::success(q.read_local_quota().contributed_bytes);
    } catch (const std::exception& e) {
      return core::failure<uint64_t>(e.what());
    }
  };
  auto contributed = co_await databases.with_quota(read_contributed);
  if (!contributed) throw api::ApiFailure(500, std::move(contributed.failure));
  auto summing = own_file_bytes(databases);
  const uint64_t used = co_await std::move(summing);
  core::api::QuotaAnswer info;
  info.contributed_bytes = *contributed;
  info.used_bytes = used;
  info.available_bytes = used > info.contributed_bytes ? 0 : info.contributed_bytes - used;
  info.staging_files = staging.files;
  info.staging_bytes = staging.bytes;
  co_return api::json_response(info);
}

}  // namespace morvane::daemon
