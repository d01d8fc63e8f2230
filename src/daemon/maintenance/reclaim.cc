#include "daemon/maintenance/reclaim.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <vector>

#include "core/db/manifest.h"
#include "core/env/clock.h"
#include "core/protocol/checks.h"
#include "daemon/logging/logging.h"
#include "daemon/p2p/requests.h"

namespace morvane::daemon::maintenance {
namespace {

constexpr size_t kBatch = 512;
// How long a run holds the deletes it took before another run may take them.
constexpr int64_t kLeaseSecs = 600;

std::shared_ptr<spdlog::logger> log() { return logger(kTargetSync); }

}  // namespace

ReclaimCounts& ReclaimCounts::operator+=(const ReclaimCounts& o) {
  removed_here += o.removed_here;
  removed_at_peers += o.removed_at_peers;
  retried += o.retried;
  given_up += o.given_up;
  return *this;
}

int64_t release_retry_delay(uint32_t attempts) {
  const uint32_t doublings = std::min<uint32_t>(attempts > 0 ? attempts - 1 : 0, 16);
  return std::min<int64_t>(kReleaseRetrySecs << doublings, 86400);
}

awaitable<ReclaimCounts> reclaim_here(ReclaimDeps deps) {
  ReclaimCounts counts;
  for (;;) {
    // Each job is named before its awaitable: the awaitable refers to it.
    auto list = [](core::Manifest& m) { return m.list_released_here(kBatch); };
    auto listing = deps.databases.with_manifest(list);
    const std::vector<core::ReleasedCopy> copies = co_await std::move(listing);
    if (copies.empty()) break;
    // A file that cannot be removed is left for the store's sweep to count;
    // its note goes all the same, or one bad file would stop the rest.
    auto remove = [store = deps.store, &copies]() mutable {
      uint64_t removed = 0;
      for (const auto& c : copies) {
        try {
          if (c.chunk) {
            store.delete_local_chunk(c.name);
          } else {
            store.delete_shard(c.name);
          }
          ++removed;
        } catch (const std::exception& e) {
          log()->warn("Could not remove released {} {}: {}", c.chunk ? "chunk" : "shard", c.name, e.what());
        }
      }
      return removed;
    };
    counts.removed_here += co_await run_on(deps.runtime.blocking, std::move(remove));
    std::vector<int64_t> ids;
    for (const auto& c : copies) ids.push_back(c.id);
    auto forget = [&ids](core::Manifest& m) { m.forget_released(ids); };
    auto forgetting = deps.databases.with_manifest(forget);
    co_await std::move(forgetting);
    if (copies.size() < kBatch) break;
  }
  co_return counts;
}

awaitable<ReclaimCounts> reclaim_at_peers(ReclaimDeps deps) {
  ReclaimCounts counts;
  if (!deps.network.installed()) co_return counts;
  for (;;) {
    const int64_t now = core::env::unix_seconds(deps.env);
    auto take = [now](core::Manifest& m) { return m.take_released_remote(now, now + kLeaseSecs, kBatch); };
    auto taking = deps.databases.with_manifest(take);
    const std::vector<core::ReleasedCopy> copies = co_await std::move(taking);
    if (copies.empty()) break;
    std::vector<int64_t> done;
    std::vector<std::pair<int64_t, uint32_t>> again;
    for (const auto& c : copies) {
      core::Result<core::Done> sent;
      try {
        sent = co_await p2p::send_delete_shard(deps.network.get(), c.holder, c.name, deps.peer_id);
      } catch (const std::exception& e) {
        sent.failure = e.what();
      }
      if (sent.ok()) {
        ++counts.removed_at_peers;
        done.push_back(c.id);
      } else if (sent.failure == core::kUnauthorized || c.attempts + 1 >= kReleaseAttempts) {
        // Refused (not recorded there as ours) or tried often enough: the
        // holder's pruning is what removes it now.
        log()->debug("Giving up deleting shard {} at {}: {}", c.name, c.holder, sent.failure);
        ++counts.given_up;
        done.push_back(c.id);
      } else {
        ++counts.retried;
        again.emplace_back(c.id, c.attempts + 1);
      }
    }
    auto record = [&done, &again, now](core::Manifest& m) {
      m.forget_released(done);
      for (const auto& [id, attempts] : again) m.retry_released(id, attempts, now + release_retry_delay(attempts));
    };
    auto recording = deps.databases.with_manifest(record);
    co_await std::move(recording);
    if (copies.size() < kBatch) break;
  }
  if (counts.removed_at_peers + counts.retried + counts.given_up > 0) {
    log()->info("Released shards at holders: {} deleted, {} to ask again, {} given up", counts.removed_at_peers,
                counts.retried, counts.given_up);
  }
  co_return counts;
}

awaitable<ReclaimCounts> reclaim_released(ReclaimDeps deps) {
  auto here = reclaim_here(deps);
  ReclaimCounts counts = co_await std::move(here);
  auto remote = reclaim_at_peers(deps);
  counts += co_await std::move(remote);
  co_return counts;
}

void spawn_reclaim_at_peers(asio::any_io_executor ex, ReclaimDeps deps, std::shared_ptr<const void> owner) {
  auto task = [](ReclaimDeps d, std::shared_ptr<const void> keep) -> awaitable<void> {
    try {
      auto reclaiming = reclaim_at_peers(std::move(d));
      co_await std::move(reclaiming);
    } catch (const std::exception& e) {
      log()->warn("Could not ask holders to delete released shards: {}", e.what());
    }
    (void)keep;
  };
  asio::co_spawn(ex, task(std::move(deps), std::move(owner)), asio::detached);
}

}  // namespace morvane::daemon::maintenance
