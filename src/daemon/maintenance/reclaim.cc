#include "daemon/maintenance/reclaim.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <map>
#include <vector>

#include "core/db/manifest.h"
#include "core/db/release_rule.h"
#include "core/db/room_refusals.h"
#include "core/env/clock.h"
#include "core/protocol/checks.h"
#include "daemon/logging/logging.h"
#include "daemon/node/file_holds.h"
#include "daemon/p2p/requests.h"
#include "daemon/pipeline/pipeline_internal.h"

namespace morvane::daemon::maintenance {
namespace {

constexpr size_t kBatch = 512;
// Holders asked at once.
constexpr size_t kHoldersAtOnce = 16;
// How long a run holds the deletes it took before another run may take them.
constexpr int64_t kLeaseSecs = 600;

std::shared_ptr<spdlog::logger> log() { return logger(kTargetSync); }

}  // namespace

core::release_rule::Outside release_outside(const ReclaimDeps& deps) {
  core::release_rule::Outside outside(acknowledged_generation(deps));
  if (deps.peers) outside.peers = deps.peers->list();
  if (deps.holds) outside.reader_chunks = deps.holds->chunk_ids();
  return outside;
}

ReclaimCounts& ReclaimCounts::operator+=(const ReclaimCounts& o) {
  removed_here += o.removed_here;
  removed_at_peers += o.removed_at_peers;
  retried += o.retried;
  given_up += o.given_up;
  return *this;
}

int64_t acknowledged_generation(const ReclaimDeps& deps) {
  if (!deps.peers) return 0;
  const std::vector<std::string> peers = deps.peers->list();
  const uint64_t acked = peers.empty() ? UINT64_MAX : deps.replication ? deps.replication->acked_by_all(peers) : 0;
  return static_cast<int64_t>(std::min<uint64_t>(acked, INT64_MAX));
}

int64_t release_retry_delay(uint32_t attempts) {
  const uint32_t doublings = std::min<uint32_t>(attempts > 0 ? attempts - 1 : 0, 16);
  return std::min<int64_t>(kReleaseRetrySecs << doublings, 86400);
}

awaitable<ReclaimCounts> reclaim_here(ReclaimDeps deps, int64_t after_note) {
  ReclaimCounts counts;
  // Versions held for a successor not yet rebuildable elsewhere: a node
  // without peers has nowhere to rebuild them and lets them go.
  auto settle = [no_peers = deps.peers && deps.peers->list().empty()](core::Manifest& m) {
    core::release_rule::settle_holds(m.connection(), no_peers);
  };
  auto settling = deps.databases.with_manifest(settle);
  co_await std::move(settling);
  for (;;) {
    // Each job is named before its awaitable: the awaitable refers to it.
    // Held copies are not listed: each batch is all copies that may go.
    auto list = [outside = release_outside(deps), after_note](core::Manifest& m) {
      return m.list_released_here(kBatch, outside, after_note);
    };
    auto listing = deps.databases.with_manifest(list);
    std::vector<core::ReleasedCopy> copies = co_await std::move(listing);
    if (copies.empty()) break;
    const size_t listed = copies.size();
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
    if (listed < kBatch) break;
  }
  co_return counts;
}

namespace {

// What one holder's deletes came to.
struct HolderOutcome {
  std::vector<int64_t> done;
  std::vector<std::pair<int64_t, uint32_t>> again;
  ReclaimCounts counts;
};

awaitable<void> delete_at_holder(const ReclaimDeps& deps, const std::string& holder,
                                 const std::vector<const core::ReleasedCopy*>& copies, HolderOutcome& out) {
  std::vector<std::string> ids;
  for (const auto* c : copies) ids.push_back(c->name);
  std::vector<core::Result<core::Done>> sent;
  try {
    auto sending = p2p::send_delete_shards(deps.network.get(), holder, ids, deps.peer_id);
    sent = co_await std::move(sending);
  } catch (const std::exception& e) {
    sent.assign(ids.size(), core::failure<core::Done>(e.what()));
  }
  for (size_t i = 0; i < copies.size(); ++i) {
    const core::ReleasedCopy& c = *copies[i];
    const core::Result<core::Done> result =
        i < sent.size() ? sent[i] : core::failure<core::Done>("no answer");
    if (result.ok()) {
      ++out.counts.removed_at_peers;
      out.done.push_back(c.id);
    } else if (result.failure == core::kUnauthorized || c.attempts + 1 >= kReleaseAttempts) {
      // Refused (not recorded there as ours) or tried often enough: the
      // holder's pruning is what removes it now.
      log()->debug("Giving up deleting shard {} at {}: {}", c.name, c.holder, result.failure);
      ++out.counts.given_up;
      out.done.push_back(c.id);
    } else {
      ++out.counts.retried;
      out.again.emplace_back(c.id, c.attempts + 1);
    }
  }
}

}  // namespace

awaitable<ReclaimCounts> reclaim_at_peers(ReclaimDeps deps) {
  ReclaimCounts counts;
  if (!deps.network.installed()) co_return counts;
  for (;;) {
    const int64_t now = core::env::unix_seconds(deps.env);
    auto take = [now, outside = release_outside(deps)](core::Manifest& m) {
      return m.take_released_remote(now, now + kLeaseSecs, kBatch, outside);
    };
    auto taking = deps.databases.with_manifest(take);
    std::vector<core::ReleasedCopy> copies = co_await std::move(taking);
    if (copies.empty()) break;
    const size_t taken = copies.size();
    // One holder's deletes go one after another on one connection; the
    // holders are asked side by side, so a holder that does not answer
    // holds up only its own.
    std::map<std::string, std::vector<const core::ReleasedCopy*>> by_holder;
    for (const auto& c : copies) by_holder[c.holder].push_back(&c);
    std::vector<std::pair<const std::string*, const std::vector<const core::ReleasedCopy*>*>> holders;
    for (const auto& [holder, list] : by_holder) holders.emplace_back(&holder, &list);
    std::vector<HolderOutcome> outcomes(holders.size());
    auto one = [&deps, &holders, &outcomes](size_t i) {
      return delete_at_holder(deps, *holders[i].first, *holders[i].second, outcomes[i]);
    };
    auto all = pipeline::detail::for_each_concurrent(holders.size(), kHoldersAtOnce, one);
    co_await std::move(all);
    std::vector<int64_t> done;
    std::vector<std::pair<int64_t, uint32_t>> again;
    std::vector<std::string> freed;
    for (size_t i = 0; i < outcomes.size(); ++i) {
      const HolderOutcome& o = outcomes[i];
      if (o.counts.removed_at_peers > 0) freed.push_back(*holders[i].first);
      counts += o.counts;
      done.insert(done.end(), o.done.begin(), o.done.end());
      again.insert(again.end(), o.again.begin(), o.again.end());
    }
    auto record = [&done, &again, &freed, now](core::Manifest& m) {
      // Room freed at these holders: a shard one refused for room may fit now.
      for (const auto& holder : freed) core::room_refusals::room_changed(m.connection(), holder);
      m.forget_released(done);
      for (const auto& [id, attempts] : again) m.retry_released(id, attempts, now + release_retry_delay(attempts));
    };
    auto recording = deps.databases.with_manifest(record);
    co_await std::move(recording);
    if (taken < kBatch) break;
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
