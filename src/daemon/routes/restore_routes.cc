#include "daemon/routes/restore_routes.h"

#include <nlohmann/json.hpp>

#include "core/api/records.h"
#include "core/db/manifest.h"
#include "daemon/api/extract.h"
#include "daemon/api/validation.h"
#include "daemon/logging/logging.h"
#include "daemon/maintenance/manifest_restore.h"

namespace morvane::daemon {

awaitable<api::Response> handle_restore_manifest(const routes::Deps& deps, api::Request& req) {
  std::string body = co_await req.read_body();
  if (body.empty()) throw api::bad_request("Empty manifest body");

  // The whole swap runs as one job of the manifest's executor: every other
  // user of the manifest waits for it, and restores follow one another.
  auto swap = [&deps, body = std::move(body)](core::Manifest& current) {
    auto install = [&deps](std::shared_ptr<core::Manifest> m) {
      deps.databases.install_manifest(std::move(m));
    };
    return maintenance::restore_manifest(deps.env, deps.layout.manifest_db_path(),
                                         deps.identity.manifest_key, current, body, install);
  };
  auto swapping = deps.databases.with_manifest(std::move(swap));
  const auto outcome = co_await std::move(swapping);
  if (!outcome.ok()) throw api::ApiFailure(outcome.status, outcome.text);

  // Pruning waits until the peers' snapshots are known to be no newer.
  const core::SnapshotInfo info = outcome.info.value_or(core::SnapshotInfo{});
  deps.sync.replication.restored({info.generation, info.created_at});
  deps.sync_notify.notify_one();
  logger(kTargetApi)->info("Manifest hot-restored via /admin/restore");
  nlohmann::ordered_json answer;
  answer["status"] = "restored";
  answer["files"] = outcome.files;
  answer["snapshot_time"] = info.created_at;  // 0: the snapshot did not say
  co_return api::Response::json(answer);
}

}  // namespace morvane::daemon
