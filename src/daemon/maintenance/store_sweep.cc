#include "daemon/maintenance/store_sweep.h"

#include <string>
#include <unordered_set>
#include <vector>

#include "core/db/manifest.h"
#include "core/env/clock.h"
#include "daemon/logging/logging.h"
#include "daemon/logging/log_text.h"
#include "daemon/p2p/snapshot_store.h"
#include "daemon/pipeline/local_usage.h"

namespace morvane::daemon::maintenance {

ReclaimDeps reclaim_deps(const Deps& deps) {
  return ReclaimDeps{deps.env,     deps.databases, deps.store,   deps.network,
                     deps.peer_id, deps.runtime,   &deps.peers, &deps.replication,
                     deps.holds};
}

awaitable<core::ShardStore::SweepResult> sweep_store(Deps deps, bool at_start) {
  auto log = logger(kTargetSync);
  // Writes from here on are noted with the class their writer gave, so a
  // shard written after the list below was read is not taken for hosted.
  deps.store.begin_sweep();
  // The one read of every own shard id: once a day, not per file.
  auto list = [](core::Manifest& m) { return m.list_local_fragment_ids(); };
  auto listing = deps.databases.with_manifest(list);
  std::vector<std::string> ids = co_await std::move(listing);
  const int64_t now = core::env::unix_seconds(deps.env);
  const int64_t leftover_before = at_start ? now + 1 : now - kLeftoverAgeSecs;
  auto count = [store = deps.store, own = std::unordered_set<std::string>(ids.begin(), ids.end()),
                leftover_before]() mutable {
    return store.sweep([&own](std::string_view id) { return own.contains(std::string(id)); }, leftover_before);
  };
  ids.clear();
  // Snapshots whose sender stopped sending parts long ago are given up first,
  // so the count below no longer has them.
  auto give_up = [&env = deps.env, store = deps.store, before = now - p2p::kStaleIncomingSecs]() mutable {
    return p2p::SnapshotStore(env, store).remove_stale_incoming(before);
  };
  const p2p::SnapshotRemoval stale = co_await run_on(deps.runtime.blocking, std::move(give_up));
  if (stale.files > 0) {
    log->info("Store: {} file(s) of snapshot(s) left half-sent for over a day removed ({})", stale.files,
              format_bytes(stale.bytes));
  }
  const core::ShardStore::SweepResult swept = co_await run_on(deps.runtime.blocking, std::move(count));
  const core::StoreFigures& f = swept.figures;
  log->info("Store: {} own shard(s) ({}), {} hosted ({}), {} cached chunk(s) ({}), snapshots {}, {} on disk; "
            "{} leftover(s) removed, {} cached chunk(s) evicted",
            f.own_shards, format_bytes(f.own_shard_bytes), f.hosted_shards, format_bytes(f.hosted_bytes),
            f.cached_chunks, format_bytes(f.cache_bytes), format_bytes(f.snapshot_bytes),
            format_bytes(f.disk_bytes), swept.leftovers_removed, swept.evicted);
  deps.hosted_space.forget();
  auto recording = pipeline::update_local_usage(deps.databases, deps.store, deps.runtime.blocking);
  co_await std::move(recording);
  // Copies noted as released but not yet removed (a crash between the note
  // and the removal) go now.
  auto reclaiming = reclaim_released(reclaim_deps(deps));
  co_await std::move(reclaiming);
  co_return swept;
}

}  // namespace morvane::daemon::maintenance
