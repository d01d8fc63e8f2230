/*
 * Evicts what this node stores for owners that have stayed away too long, and refreshes the usage
 * figures afterwards. The timed entry point asks the schedule, sweeps the store on later runs and
 * then collects if the configuration allows it. A collection takes the shards first, then the
 * snapshot files, and one total gathers both results. Database work goes through the quota
 * database and file deletion runs on the blocking executor, so the coroutines themselves do no
 * disk work. Failed queries and evictions are logged and cut short only their own step or owner.
 */
#include "daemon/maintenance/gc.h"

#include <algorithm>
#include <string>
#include <vector>

#include "core/env/clock.h"
#include "core/db/quota_db.h"
#include "core/result.h"
#include "daemon/logging/logging.h"
#include "daemon/logging/log_text.h"
#include "daemon/maintenance/deps.h"
#include "daemon/maintenance/store_sweep.h"
#include "daemon/pipeline/local_usage.h"
#include "daemon/pipeline/pipeline.h"
#include "daemon/p2p/snapshot_store.h"

namespace morvane::daemon::maintenance {
namespace {

std::shared_ptr<spdlog::logger> log() { return logger(kTargetSync); }

// Runs f(QuotaDb&); done, or the failure's text.
template <class F>
awaitable<core::Result<core::Done>> on_quota(const Deps& deps, F f) {
  // The exception becomes a value here, so a caller can log it and carry on with the next owner or
  // step.
  try {
    auto job = deps.databases.with_quota(std::move(f));
    co_await std::move(job);
    co_return core::done();
  } catch (const std::exception& e) {
    co_return core::failure<core::Done>(e.what());
  }
}

// Removes one owner's shard files (outside any lock).
GcTotals remove_files(core::ShardStore& store, const std::vector<std::string>& ids) {
  GcTotals t;
  for (const auto& id : ids) {
    // The size has to be read before the deletion. It is added whether or not the deletion
    // succeeds, while the count rises only on success: a 10-byte shard that cannot be deleted
    // gives freed 10 and removed 0.
    uint64_t size = 0;
    try {
      size = store.shard_size(id);
    } catch (const std::exception&) {
      size = 0;  // gone already or unreadable: nothing to count
    }
    t.freed += size;
    try {
      store.delete_shard(id, core::ShardOwner::Hosted);
      ++t.removed;
    } catch (const std::exception& e) {
      log()->warn("GC: delete shard {}: {}", id, e.what());
    }
  }
  return t;
}

awaitable<void> collect_shards(const Deps& deps, GcTotals& total);

// The snapshot files of every stale owner that has any here (an owner may
// keep a snapshot without any shard).
awaitable<p2p::SnapshotRemoval> collect_snapshots(const Deps& deps) {
  std::vector<std::string> stale;
  auto query = [&stale](core::QuotaDb& q) { stale = q.list_stale_peers(); };
  auto querying = on_quota(deps, std::move(query));
  if (auto queried = co_await std::move(querying); !queried.ok()) {
    log()->warn("GC: failed to query stale peers: {}", queried.failure);
    co_return p2p::SnapshotRemoval{};
  }
  if (stale.empty()) co_return p2p::SnapshotRemoval{};
  // The job owns its copy of the store and the moved list, and is mutable because a const capture
  // could not be handed on as a modifiable store.
  auto remove = [&env = deps.env, store = deps.store, stale = std::move(stale), log = log()]() mutable {
    p2p::SnapshotStore snapshots(env, store);
    const auto kept = snapshots.owners();
    p2p::SnapshotRemoval total;
    for (const auto& owner : stale) {
      // The binary search needs the owners in ascending order; an unsorted list would make it miss
      // some.
      if (!std::binary_search(kept.begin(), kept.end(), owner)) continue;
      const auto r = snapshots.remove_owner(owner);
      log->info("GC: owner {:.16}… — {} snapshot file(s) removed ({})", owner, r.files, format_bytes(r.bytes));
      total.files += r.files;
      total.bytes += r.bytes;
    }
    return total;
  };
  co_return co_await run_on(deps.runtime.blocking, std::move(remove));
}

}  // namespace

// The frame keeps its own copy of the dependencies, so the services outlive every suspension. The
// helpers can borrow it, and the total, by reference because each is awaited before this frame
// ends.
awaitable<GcTotals> collect_garbage(Deps deps) {
  GcTotals total;
  auto shards = collect_shards(deps, total);
  co_await std::move(shards);
  auto collecting = collect_snapshots(deps);
  const p2p::SnapshotRemoval snapshots = co_await std::move(collecting);
  total.snapshot_files = snapshots.files;
  total.snapshot_bytes = snapshots.bytes;
  if (total.removed == 0 && total.snapshot_files == 0) co_return total;
  deps.hosted_space.forget();
  auto recording = pipeline::update_local_usage(deps.databases, deps.store, deps.runtime.blocking);
  co_await std::move(recording);  // a failed update is left to the next one
  if (total.removed > 0) log()->info("GC: total — {} shard(s), {} freed", total.removed, format_bytes(total.freed));
  co_return total;
}

namespace {

awaitable<void> collect_shards(const Deps& deps, GcTotals& total) {
  std::vector<std::string> stale;
  auto query = [&stale](core::QuotaDb& q) { stale = q.list_stale_host_peers(); };
  auto querying = on_quota(deps, std::move(query));
  if (auto queried = co_await std::move(querying); !queried.ok()) {
    log()->warn("GC: failed to query stale peers: {}", queried.failure);
    co_return;
  }
  if (stale.empty()) {
    log()->debug("GC: no owner absent for longer than its own threshold");
    co_return;
  }
  log()->warn("GC: {} owner(s) absent for longer than their announced threshold — evicting their hosted shards",
              stale.size());

  for (const auto& owner : stale) {
    std::vector<std::string> ids;
    // The rows go first and yield the ids to delete. If this fails, the owner's files are left
    // untouched.
    auto evict = [&ids, owner](core::QuotaDb& q) { ids = q.evict_hosted_shards(owner); };
    auto evicting = on_quota(deps, std::move(evict));
    if (auto evicted = co_await std::move(evicting); !evicted.ok()) {
      log()->warn("GC: evict_hosted_shards({:.16}…) failed: {}", owner, evicted.failure);
      continue;
    }
    // A row may name a shard the node keeps as its own (stored here by a
    // peer under its name before the node wrote it): the row is gone, the
    // shard stays.
    auto owning = own_shards(deps.databases, ids);
    const std::vector<bool> own = co_await std::move(owning);
    std::vector<std::string> theirs;
    // The two lists run in parallel: own[i] answers for ids[i]. With three ids and own = {false,
    // true, false}, the first and third files are deleted.
    for (size_t i = 0; i < ids.size(); ++i) {
      if (!own[i]) theirs.push_back(ids[i]);
    }
    auto remove = [store = deps.store, theirs]() mutable { return remove_files(store, theirs); };
    const GcTotals t = co_await run_on(deps.runtime.blocking, std::move(remove));
    log()->info("GC: owner {:.16}… — {} shard(s) removed ({})", owner, t.removed, format_bytes(t.freed));
    total.removed += t.removed;
    total.freed += t.freed;
  }
}

}  // namespace

awaitable<void> collect_garbage_when_due(Deps deps, GcSchedule& schedule) {
  // The first decision follows start-up, whose own sweep has just counted.
  const bool first = schedule.last() == 0;
  // A true answer also stores the current time, so whether this is the first run must be read
  // beforehand. With the default period of 86400 seconds, a last time of 0 makes any present-day
  // clock due at once.
  if (!schedule.due(core::env::unix_seconds(deps.env))) co_return;
  if (!first) {
    // The sweep comes before the configuration is consulted, so it also runs while collection is
    // disabled, and its failure does not hold back the collection.
    try {
      auto sweeping = sweep_store(deps, false);
      co_await std::move(sweeping);
    } catch (const std::exception& e) {
      log()->warn("Store sweep failed: {}", e.what());
    }
  }
  const bool enabled = deps.config.read([](const Config& c) { return c.gc.enabled; });
  if (!enabled) co_return;
  auto collecting = collect_garbage(deps);
  co_await std::move(collecting);
}

}  // namespace morvane::daemon::maintenance
