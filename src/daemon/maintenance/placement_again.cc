#include "daemon/maintenance/placement_again.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <set>

#include <boost/asio/this_coro.hpp>

#include "core/db/bookkeeping.h"
#include "core/db/manifest.h"
#include "core/env/clock.h"
#include "daemon/maintenance/check_batch.h"
#include "daemon/maintenance/rebalance.h"
#include "daemon/maintenance/shard_location.h"
#include "daemon/maintenance/shard_moves.h"
#include "daemon/pipeline/pipeline_internal.h"

namespace morvane::daemon::maintenance {

namespace {

using pipeline::detail::PeerGates;
using pipeline::detail::StalledPeers;

// Noted chunks read at a time.
constexpr size_t kDueAtOnce = 256;
// Files worked on side by side (as the check does).
constexpr size_t kFilesAtOnce = 16;
// A chunk still out of the rule after an attempt waits this long, twice as
// long after each further attempt, up to the most.
constexpr int64_t kFirstRetrySecs = 60;
constexpr int64_t kMostRetrySecs = 3600;
// A chunk no live peer machine can take shards of waits this long, or
// until more peer machines are live.
constexpr int64_t kNoRoomSecs = 86400;

// The live peers, best scored first.
std::vector<std::string> live_candidates(const std::vector<std::string>& scored,
                                         const std::vector<std::string>& peers) {
  std::vector<std::string> out;
  for (const auto& a : scored) {
    if (listed(peers, a)) out.push_back(a);
  }
  return out;
}

size_t machines_of(const std::vector<std::string>& candidates) {
  std::set<std::string> hosts;
  for (const auto& c : candidates) hosts.insert(pipeline::address_host(c));
  return hosts.size();
}

// Whether this machine and `machines` peer machines can hold the chunk's
// shards within the rule: none more than its parity count (at least one).
bool room_for(const core::DueChunk& d, size_t machines) {
  const size_t cap = std::max<uint32_t>(1, d.parity_shards);
  return (machines + 1) * cap >= size_t{d.data_shards} + d.parity_shards;
}

// Makes due the noted chunks waiting for a later try that may be placed
// now: those with a lost shard, and those this machine and `machines` peer
// machines can hold within the rule (room_for).
void hasten_fitting(core::Manifest& m, size_t machines) {
  core::bookkeeping(m.connection(), [&] {
    m.connection().execute(
        "UPDATE placement_due SET next_try = 0 WHERE next_try > 0 AND ("
        "EXISTS (SELECT 1 FROM shards s WHERE s.chunk_id = placement_due.chunk_id AND +s.peer_id = 'lost') OR "
        "(SELECT (?1 + 1) * MAX(1, c.parity_shards) >= c.data_shards + c.parity_shards FROM chunks c "
        "WHERE c.chunk_id = placement_due.chunk_id LIMIT 1))",
        {static_cast<int64_t>(machines)});
  });
}

template <class F>
auto on_manifest(const Deps& deps, F f) -> awaitable<std::invoke_result_t<F&, core::Manifest&>> {
  auto job = deps.databases.with_manifest(std::move(f));
  co_return co_await std::move(job);
}

// The shards of the noted chunks of `rec` kept here past the chunk's
// parity count move to live peers with room, parity shards first.
awaitable<size_t> spread_kept_here(const Deps& deps, const core::FileRecord& rec,
                                   const std::set<std::string>& noted, const std::vector<std::string>& candidates,
                                   const std::vector<std::string>& peers, StalledPeers& stalled) {
  size_t moved = 0;
  auto scope = deps.pipeline.get().placements().open_scope();
  // Peers that refused a shard for room are left out until it may change.
  std::vector<std::string> open = candidates;
  bool looked = false;
  for (const auto& c : rec.chunks) {
    if (!noted.contains(c.chunk_id)) continue;
    const size_t n = size_t{c.data_shards} + c.parity_shards;
    std::vector<const core::ShardRecord*> here;
    std::vector<std::string> held;
    for (const auto& s : rec.shards) {
      if (s.chunk_id != c.chunk_id || s.shard_index >= n) continue;
      if (s.peer_id == core::kHolderLocal) {
        here.push_back(&s);
      } else if (s.peer_id != core::kHolderLost) {
        held.push_back(pipeline::address_host(s.peer_id));
      }
    }
    const size_t cap = std::max<uint32_t>(1, c.parity_shards);
    if (here.size() <= cap) continue;
    if (!looked) {
      auto checking = waiting_for_room(deps);
      const auto full = co_await std::move(checking);
      std::erase_if(open, [&full](const std::string& a) { return full.contains(a); });
      looked = true;
    }
    if (open.empty()) break;
    std::sort(here.begin(), here.end(),
              [](const core::ShardRecord* a, const core::ShardRecord* b) { return a->shard_index > b->shard_index; });
    const auto plan = pipeline::plan_shard_targets(open, here.size() - cap, c.parity_shards, 0, held);
    for (size_t i = 0; i < plan.size(); ++i) {
      if (!plan[i]) continue;
      auto moving = move_local_shard(deps, *scope, rec.virtual_path, here[i]->fragment_id, open[*plan[i]],
                                     peers, stalled);
      if (co_await std::move(moving)) ++moved;
    }
  }
  co_return moved;
}

// Whether a noted chunk of `rec` has more shards kept here than its parity
// count: only those move out. (Shards a check keeps here are recorded with
// its batch, after this; a chunk they put past that count stays noted and
// is tried again later.)
bool kept_past_parity(const core::FileRecord& rec, const std::set<std::string>& noted) {
  for (const auto& c : rec.chunks) {
    if (!noted.contains(c.chunk_id)) continue;
    const size_t n = size_t{c.data_shards} + c.parity_shards;
    const auto here = std::count_if(rec.shards.begin(), rec.shards.end(), [&](const core::ShardRecord& s) {
      return s.chunk_id == c.chunk_id && s.shard_index < n && s.peer_id == core::kHolderLocal;
    });
    if (static_cast<size_t>(here) > std::max<uint32_t>(1, c.parity_shards)) return true;
  }
  return false;
}

// Only the noted chunks of the record, with their rows: a file of many
// chunks is checked for those alone.
core::FileRecord noted_part(core::FileRecord rec, const std::set<std::string>& noted) {
  std::erase_if(rec.chunks, [&](const core::ChunkRecord& c) { return !noted.contains(c.chunk_id); });
  std::erase_if(rec.shards, [&](const core::ShardRecord& s) { return !noted.contains(s.chunk_id); });
  return rec;
}

}  // namespace

awaitable<void> look_over_local_shards(const Deps& deps) {
  if (!deps.maintenance_state.take_local_loss()) co_return;
  auto log = sync_log();
  try {
    auto marking = mark_missing_local_shards(deps);
    const uint64_t marked = co_await std::move(marking);
    if (marked > 0) {
      log->warn("Sync: {} shard(s) recorded on this machine are not on its disk; they are placed again", marked);
    }
  } catch (const std::exception& e) {
    log->warn("Sync: could not look over the shards kept here: {}", e.what());
    deps.maintenance_state.note_local_loss();  // again next pass
  }
}

awaitable<size_t> place_again(const Deps& deps, StalledPeers& stalled, CheckCounts& counts, Clock::Duration bound) {
  auto log = sync_log();
  const auto peers = deps.peers.list();
  const auto candidates = live_candidates(co_await scored_peers(deps), peers);
  const size_t machines = machines_of(candidates);
  MaintenanceState& state = deps.maintenance_state;
  const auto deadline = deps.runtime.clock.now() + bound;
  PeerGates gates(co_await asio::this_coro::executor, pipeline::detail::kTransfersPerPeer);
  size_t files = 0, chunks = 0;
  std::atomic<size_t> moved{0};
  uint64_t left = 0;
  CheckBatch batch(co_await asio::this_coro::executor, &counts);
  try {
    // More peer machines than last time (or the first stage since start):
    // what waited for room and fits now is due at once. Only that: making
    // every note due (a restart did) rewrote them all, and they all waited
    // again after the stage.
    if (machines > state.placement_hosts()) {
      auto hastening = on_manifest(deps, [machines](core::Manifest& m) { hasten_fitting(m, machines); });
      co_await std::move(hastening);
    }
    state.set_placement_hosts(machines);
    while (deps.runtime.clock.now() < deadline) {
      const int64_t now = core::env::unix_seconds(deps.env);
      auto reading_due = on_manifest(deps, [now](core::Manifest& m) { return m.placement_due(now, kDueAtOnce); });
      auto due = co_await std::move(reading_due);
      if (due.empty()) break;
      std::vector<std::string> no_room, tried;
      std::map<std::string, std::set<std::string>> work;  // path -> its noted chunks
      for (const auto& d : due) {
        if (!d.has_lost && !room_for(d, machines)) {
          no_room.push_back(d.chunk_id);
        } else {
          work[d.virtual_path].insert(d.chunk_id);
          tried.push_back(d.chunk_id);
        }
      }
      if (!no_room.empty()) {
        auto deferring = on_manifest(deps, [&no_room, at = now + kNoRoomSecs](core::Manifest& m) {
          m.defer_placement(no_room, at);
        });
        co_await std::move(deferring);
      }
      std::vector<std::string> paths;
      for (const auto& [path, ids] : work) paths.push_back(path);
      auto reading = read_file_records(deps, paths);
      auto records = co_await std::move(reading);
      auto one = [&](size_t i) -> awaitable<void> {
        if (!records[i].ok()) co_return;
        const std::set<std::string>& noted = work.at(paths[i]);
        try {
          auto checking = check_and_repair_record(deps, core::success(noted_part(*records[i], noted)), stalled,
                                                  &gates, {}, &counts, true, &batch);
          if (auto checked = co_await std::move(checking); !checked.ok()) {
            log->warn("Sync: error on '{}': {}", paths[i], checked.failure);
          }
          if (!kept_past_parity(*records[i], noted)) co_return;
          // The rows as the repair left them.
          auto rereading = read_file_records(deps, {paths[i]});
          auto now_rec = co_await std::move(rereading);
          if (!now_rec.front().ok()) co_return;
          auto spreading = spread_kept_here(deps, *now_rec.front(), noted, candidates, peers, stalled);
          moved += co_await std::move(spreading);
        } catch (const std::exception& e) {
          log->warn("Sync: error on '{}': {}", paths[i], e.what());
        }
      };
      co_await pipeline::detail::for_each_concurrent(paths.size(), kFilesAtOnce, one);
      // Before the chunks are judged: the rows then name the shards kept here.
      co_await batch.write_out(deps);
      files += paths.size();
      chunks += tried.size();
      auto settling = on_manifest(deps, [&tried, now](core::Manifest& m) {
        m.settle_placement(tried, now, kFirstRetrySecs, kMostRetrySecs);
      });
      co_await std::move(settling);
    }
    if (chunks > 0) {
      auto counting = on_manifest(deps, [](core::Manifest& m) { return m.count_placement_due(); });
      left = co_await std::move(counting);
    }
  } catch (const std::exception& e) {
    log->warn("Sync: placing shards again stopped: {}", e.what());
  }
  if (chunks > 0) {
    log->info("Sync: placed again the shards of {} chunk(s) of {} file(s) ({} moved off this machine); {} chunk(s) "
              "still out of place",
              chunks, files, moved.load(), left);
  }
  co_return files;
}

}  // namespace morvane::daemon::maintenance
