#include "daemon/pipeline/local_usage.h"

#include "core/db/quota_db.h"

namespace morvane::daemon::pipeline {

awaitable<void> update_local_usage(Databases& databases, core::ShardStore store,
                                   asio::any_io_executor blocking) {
  (void)blocking;
  // The running figure; before the first count of the store it would
  // understate, so the recorded one stays.
  const core::StoreUsage* usage = store.usage();
  if (!usage || !usage->counted()) co_return;
  const uint64_t used = core::contributed_use(usage->figures());
  auto record = [used](core::QuotaDb& q) {
    try {
      // Written only when it moved: most uploads leave it as it was, and a
      // write costs the quota database a sync.
      if (q.read_local_quota().used_bytes != used) q.set_used_bytes(used);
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
