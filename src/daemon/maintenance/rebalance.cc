#include "daemon/maintenance/rebalance.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <variant>

#include "core/db/manifest.h"
#include "daemon/maintenance/shard_moves.h"
#include "daemon/pipeline/pipeline_internal.h"
#include "daemon/pipeline/room_wait.h"

namespace morvane::daemon::maintenance {

namespace {

using pipeline::detail::StalledPeers;

}  // namespace

awaitable<std::set<std::string>> waiting_for_room(const Deps& deps) {
  auto reading = pipeline::waiting_for_room(deps.databases, deps.env);
  co_return co_await std::move(reading);
}

namespace {

// Moves one local shard to `target`: send, then record; the local copy goes
// with the released copies.
awaitable<void> move_shard(const Deps& deps, pipeline::PlacementLedger::Scope& scope,
                           const std::string& path, const std::string& fragment_id,
                           const std::string& target, const std::vector<std::string>& peers,
                           StalledPeers& stalled, size_t& moved) {
  auto log = sync_log();
  auto load = [fragment_id](core::ShardStore& s) -> core::Result<core::Bytes> {
    try {
      return core::success(s.load_shard(fragment_id));
    } catch (const std::exception& e) {
      return core::failure<core::Bytes>(e.what());
    }
  };
  auto loading = on_store(deps, std::move(load));
  auto loaded = co_await std::move(loading);
  if (!loaded.ok()) {
    log->warn("Rebalance: cannot load local shard {}: {}", fragment_id, loaded.failure);
    co_return;
  }
  const core::Bytes& bytes = *loaded;
  // Refused for room earlier in this pass (or by another stage): not asked
  // again until its room may have changed.
  auto checking = waiting_for_room(deps);
  const std::set<std::string> full = co_await std::move(checking);
  if (full.contains(target)) co_return;
  const std::string target_id = co_await peer_id_of(deps, target);
  auto send = [&] { return send_shard(deps, scope, bytes, target, target_id, fragment_id, peers); };
  auto sending = pipeline::detail::transfer<core::Done>(stalled, target, send);
  const auto sent = co_await std::move(sending);
  if (!sent.ok()) {
    log->warn("Rebalance: failed to send shard {} to {}: {}", fragment_id, target, sent.failure);
    auto noting = pipeline::note_room_refusal(deps.databases, deps.env, target, sent.failure);
    co_await std::move(noting);
    co_return;
  }
  if (auto set = co_await set_holder(deps, fragment_id, target, target_id); !set.ok()) {
    log->warn("Rebalance: manifest update failed for {}: {}", fragment_id, set.failure);
    co_return;
  }
  // The copy here stays until every peer holds a manifest that names the
  // new holder (the peers' copies name it here until then): the move noted
  // it as released, and the reclaim removes it then.
  // Counted per pass: a line per shard buried the log of a large store.
  log->debug("Rebalance: moved shard {} of '{}' local → {}", fragment_id, path, target);
  ++moved;
}

// The hosts a parity shard may go to: the live peers, best scored first,
// less those that refused a shard for room and wait for their room to
// change (offered shard after shard, a full peer refused each, every pass).
std::vector<std::string> candidate_hosts(const std::vector<std::string>& scored, const std::vector<std::string>& peers,
                                         const std::set<std::string>& full) {
  std::vector<std::string> candidates;
  for (const auto& a : scored) {
    if (listed(peers, a) && !full.contains(a)) candidates.push_back(a);
  }
  return candidates;
}

awaitable<core::Result<core::Done>> rebalance_record(const Deps& deps, const std::string& virtual_path,
                                                     const std::vector<std::string>& candidates,
                                                     const std::vector<std::string>& peers,
                                                     StalledPeers& stalled, size_t& moved) {
  core::FileRecord rec;
  try {
    auto get = [virtual_path](core::Manifest& m) { return m.get_file(virtual_path); };
    auto getting = deps.databases.with_manifest(std::move(get));
    rec = co_await std::move(getting);
  } catch (const std::exception& e) {
    co_return core::failure<core::Done>(e.what());
  }
  const size_t data_shards = deps.config.read([](const Config& c) { return c.erasure.data_shards; });
  // Moved shards stay out of prunes until their rows name their new holders.
  auto scope = deps.pipeline.get().placements().open_scope();
  for (const auto& c : rec.chunks) {
    std::vector<const core::ShardRecord*> local_parity;
    std::vector<std::string> held;  // the host of each shard on a peer
    for (const auto& s : rec.shards) {
      if (s.chunk_id != c.chunk_id) continue;
      if (s.peer_id == core::kHolderLocal) {
        if (s.shard_index >= data_shards) local_parity.push_back(&s);
      } else if (s.peer_id != core::kHolderLost) {
        held.push_back(pipeline::address_host(s.peer_id));
      }
    }
    if (local_parity.empty()) continue;
    // Spread as uploads spread: hosts without a shard of the chunk first.
    const auto plan = pipeline::plan_shard_targets(candidates, local_parity.size(),
                                                   c.parity_shards, 0, held);
    for (size_t i = 0; i < plan.size(); ++i) {
      if (!plan[i]) continue;  // no host may take it: it stays local
      auto moving = move_shard(deps, *scope, virtual_path, local_parity[i]->fragment_id,
                               candidates[*plan[i]], peers, stalled, moved);
      co_await std::move(moving);
    }
  }
  co_return core::done();
}

// This pass's share of the shards kept here: the budget's worth after the
// rotation's cursor, then from the first row up to the cursor when the
// store ends first; the cursor moves past the share.
awaitable<core::Manifest::LocalShardShare> share_due(const Deps& deps, uint32_t data_shards,
                                                     const std::vector<std::string>& candidates) {
  MaintenanceState& rotation = deps.maintenance_state;
  const int64_t start = rotation.rebalance_cursor();
  const size_t budget = rotation.rebalance_budget();
  // Whether a candidate host may take a shard of the chunk: as the plan
  // below decides, a host below the chunk's parity count (at least one).
  std::vector<std::string> hosts;
  for (const auto& c : candidates) hosts.push_back(pipeline::address_host(c));
  core::Manifest::ChunkTest movable = [hosts](const std::vector<std::string>& holders, uint32_t parity) {
    const size_t cap = std::max<size_t>(1, parity);
    std::map<std::string, size_t> load;
    for (const auto& h : holders) {
      if (h != core::kHolderLocal && h != core::kHolderLost) ++load[pipeline::address_host(h)];
    }
    return std::any_of(hosts.begin(), hosts.end(), [&](const std::string& h) { return load[h] < cap; });
  };
  auto first = [start, budget, data_shards, movable](core::Manifest& m) {
    return m.local_parity_share(start, budget, data_shards, std::numeric_limits<int64_t>::max(), movable);
  };
  auto reading = deps.databases.with_manifest(std::move(first));
  core::Manifest::LocalShardShare share = co_await std::move(reading);
  int64_t next = share.reached_end ? 0 : share.last_id;
  if (share.reached_end && start > 0 && share.rows < budget) {
    auto second = [start, rest = budget - share.rows, data_shards, movable](core::Manifest& m) {
      return m.local_parity_share(0, rest, data_shards, start, movable);
    };
    auto rereading = deps.databases.with_manifest(std::move(second));
    core::Manifest::LocalShardShare wrapped = co_await std::move(rereading);
    next = wrapped.reached_end ? 0 : wrapped.last_id;
    share.paths.insert(share.paths.end(), wrapped.paths.begin(), wrapped.paths.end());
    std::sort(share.paths.begin(), share.paths.end());
    share.paths.erase(std::unique(share.paths.begin(), share.paths.end()), share.paths.end());
  }
  rotation.set_rebalance_cursor(next);
  co_return share;
}

}  // namespace

awaitable<core::Result<core::Done>> rebalance_file(const Deps& deps, std::string virtual_path,
                                                   std::vector<std::string> peers, StalledPeers& stalled,
                                                   size_t* moved) {
  size_t moved_here = 0;
  if (!moved) moved = &moved_here;
  const auto scored = co_await scored_peers(deps);
  auto checking = waiting_for_room(deps);
  const auto full = co_await std::move(checking);
  auto balancing = rebalance_record(deps, virtual_path, candidate_hosts(scored, peers, full), peers, stalled, *moved);
  co_return co_await std::move(balancing);
}

awaitable<void> rebalance_shards(const Deps& deps, StalledPeers& stalled) {
  auto log = sync_log();
  const std::vector<std::string> peers = deps.peers.list();
  if (peers.empty()) {
    log->debug("Rebalance: no peers available, skipping");
    co_return;
  }
  log->info("Rebalance: checking distribution across {} peer(s)", peers.size());
  auto checking = waiting_for_room(deps);
  const auto full = co_await std::move(checking);
  const std::vector<std::string> candidates = candidate_hosts(co_await scored_peers(deps), peers, full);
  if (candidates.empty()) co_return;
  // A rotating share of the shards kept here: reading every record with a
  // parity shard here every pass made an idle pass cost as much as the
  // store is large (on a node with one peer, every record).
  const auto data_shards =
      static_cast<uint32_t>(deps.config.read([](const Config& c) { return c.erasure.data_shards; }));
  core::Manifest::LocalShardShare share;
  try {
    auto choosing = share_due(deps, data_shards, candidates);
    share = co_await std::move(choosing);
  } catch (const std::exception& e) {
    log->error("Rebalance: failed to list files: {}", e.what());
    co_return;
  }
  size_t moved = 0;
  for (const auto& path : share.paths) {
    auto balancing = rebalance_record(deps, path, candidates, peers, stalled, moved);
    if (auto balanced = co_await std::move(balancing); !balanced.ok()) {
      log->warn("Rebalance: error on '{}': {}", path, balanced.failure);
    }
  }
  if (moved > 0) log->info("Rebalance: moved {} shard(s) of {} file(s) to peers", moved, share.paths.size());
}

awaitable<void> rebalance_shards(const Deps& deps) {
  StalledPeers stalled(deps.runtime.clock, pipeline::detail::stall_bound(deps.network));
  co_await rebalance_shards(deps, stalled);
}

awaitable<bool> move_local_shard(const Deps& deps, pipeline::PlacementLedger::Scope& scope,
                                 const std::string& path, const std::string& fragment_id,
                                 const std::string& target, const std::vector<std::string>& peers,
                                 StalledPeers& stalled) {
  size_t moved = 0;
  auto moving = move_shard(deps, scope, path, fragment_id, target, peers, stalled, moved);
  co_await std::move(moving);
  co_return moved > 0;
}

}  // namespace morvane::daemon::maintenance
