#include "daemon/node/databases.h"

#include "core/db/manifest.h"
#include "core/db/quota_db.h"

namespace morvane::daemon {

Databases::Databases(asio::any_io_executor work)
    : manifest_("manifest.db", "manifest-db", work), quota_("quota.db", "quota-db", work) {}

// The executors drain before the databases they serve are closed.
Databases::~Databases() = default;

void Databases::install_manifest(std::shared_ptr<core::Manifest> manifest) {
  manifest_.install(std::move(manifest));
}

void Databases::install_quota(std::shared_ptr<core::QuotaDb> quota) {
  quota_.install(std::move(quota));
}

awaitable<void> Databases::record_hosted_shard(std::string fragment_id, std::string owner) {
  auto outcome = std::make_shared<RecordOutcome>();
  {
    std::lock_guard g(hosted_m_);
    hosted_pending_.push_back(HostedRecord{std::move(fragment_id), std::move(owner), outcome});
  }
  // Jobs run one at a time in queue order, so the first of a burst to run
  // writes every record queued by then, its own included; the later ones
  // find theirs done. Outcomes are only touched on the quota executor.
  auto write = [this, outcome](core::QuotaDb& q) {
    if (outcome->done) return;
    std::vector<HostedRecord> batch;
    {
      std::lock_guard g(hosted_m_);
      batch.swap(hosted_pending_);
    }
    std::vector<std::pair<std::string, std::string>> rows;
    rows.reserve(batch.size());
    for (const auto& r : batch) rows.emplace_back(r.fragment_id, r.owner);
    try {
      q.record_hosted_shards(rows);
      for (auto& r : batch) r.outcome->done = true;
    } catch (...) {
      // One bad record must not cost the others theirs: each alone.
      for (auto& r : batch) {
        try {
          q.record_hosted_shard(r.fragment_id, r.owner);
        } catch (...) {
          r.outcome->error = std::current_exception();
        }
        r.outcome->done = true;
      }
    }
  };
  co_await quota_.run(std::move(write));
  if (outcome->error) std::rethrow_exception(outcome->error);
}

}  // namespace morvane::daemon
