#include "daemon/pipeline/local_usage.h"

#include "core/db/quota_db.h"

namespace morvane::daemon::pipeline {

awaitable<void> update_local_usage(Databases& databases, core::ShardStore store,
                                   asio::any_io_executor blocking) {
  auto measure = [store = std::move(store)]() mutable {
    return store.dir_size(store.layout().chunks_dir());
  };
  const uint64_t used = co_await run_on(blocking, std::move(measure));
  auto record = [used](core::QuotaDb& q) {
    try {
      q.set_used_bytes(used);
    } catch (const std::exception&) {
      // ignored: the usage keeps its previous value until the next update
    }
  };
  try {
    co_await databases.with_quota(std::move(record));
  } catch (const std::exception&) {
    // the quota database is not open: nothing to record into
  }
}

}  // namespace morvane::daemon::pipeline
