#include "daemon/node/databases.h"

#include "core/db/manifest.h"
#include "core/db/quota_db.h"
#include "core/db/sqlite.h"
#include "daemon/logging/logging.h"

#include <condition_variable>
#include <mutex>

namespace morvane::daemon {

Databases::Databases(asio::any_io_executor work)
    : manifest_("manifest.db", "manifest-db", work), quota_("quota.db", "quota-db", work) {}

// The executors drain before the databases they serve are closed.
Databases::~Databases() = default;

void fold_log_and_close(const char* name, core::sqlite::Connection& connection) {
  try {
    connection.exec("PRAGMA wal_checkpoint(TRUNCATE);");
    connection.close();
  } catch (const std::exception& e) {
    // The log keeps what the file lacks: the next open reads it.
    logger(kTargetDaemon)->warn("Closing {}: {}", name, e.what());
  }
}

bool Databases::close(std::chrono::milliseconds bound) {
  struct Closing {
    std::mutex m;
    std::condition_variable done;
    int left = 2;
  };
  auto closing = std::make_shared<Closing>();
  auto one_closed = [closing] {
    std::lock_guard g(closing->m);
    if (--closing->left == 0) closing->done.notify_all();
  };
  manifest_.close_last(one_closed);
  quota_.close_last(one_closed);
  std::unique_lock lk(closing->m);
  return closing->done.wait_for(lk, bound, [&] { return closing->left == 0; });
}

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

awaitable<std::vector<bool>> own_shards(Databases& databases, std::vector<std::string> fragment_ids) {
  const size_t n = fragment_ids.size();
  auto check = [ids = std::move(fragment_ids)](core::Manifest& m) {
    std::vector<bool> own;
    own.reserve(ids.size());
    for (const auto& id : ids) {
      const auto cut = id.rfind('_');
      const std::string_view chunk = std::string_view(id).substr(0, cut);
      own.push_back(m.shard_holder(id) == core::kHolderLocal ||
                    (cut != std::string::npos && m.has_chunk(chunk)));
    }
    return own;
  };
  try {
    auto checking = databases.with_manifest(std::move(check));
    co_return co_await std::move(checking);
  } catch (const std::exception&) {
    co_return std::vector<bool>(n, true);  // unreadable: nothing is given up
  }
}

}  // namespace morvane::daemon
