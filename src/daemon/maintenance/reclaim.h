// Gives back the space of copies no record uses any more: the cached chunks
// and shards of versions replaced or removed, the old places of moved
// shards, as the manifest notes them (Manifest::list_released_here,
// take_released_remote).
//
// A copy goes only once every peer of the live list has acknowledged a
// snapshot of the manifest built after its note was written: until then a
// recovery from some peer's copy may still need it; and only as the rule of
// core/db/release_rule.h allows (a replaced version waits for a successor
// that can be rebuilt without this machine). The notes live in the
// manifest, so a restart keeps them; they go after the first round of
// snapshots of the new run. A node without peers has no copy to wait for.
// Holders are asked to delete theirs with the peer delete, grouped per holder
// over one pooled connection, the holders side by side; a holder that cannot
// be reached is asked again later, each wait twice the last, up to
// kReleaseAttempts times (its pruning catches what is left).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/db/release_rule.h"
#include "core/env/env.h"
#include "core/store/shard_store.h"
#include "daemon/maintenance/replication_state.h"
#include "daemon/node/databases.h"
#include "daemon/node/services.h"
#include "daemon/runtime/runtime.h"

namespace morvane::daemon {
class FileHolds;
namespace p2p {
class Network;
}  // namespace p2p

namespace maintenance {

inline constexpr uint32_t kReleaseAttempts = 8;
// The first wait after a failed delete at a holder; each later one doubles.
inline constexpr int64_t kReleaseRetrySecs = 60;

struct ReclaimDeps {
  core::env::Env& env;
  Databases& databases;
  core::ShardStore store;
  const ServiceSlot<p2p::Network>& network;
  std::string peer_id;
  NodeRuntime runtime;
  // Who holds copies of the manifest and what they acknowledged. Without
  // the tracker (a caller that does not see replication) only a node
  // without peers gives anything back.
  const PeerDirectory* peers = nullptr;
  const ManifestReplicationTracker* replication = nullptr;
  // Versions open readers hold: their copies wait. None when left empty.
  FileHolds* holds = nullptr;
};

// The generation every listed peer has acknowledged, as the manifest's
// queries take it: copies noted before a snapshot of it was built may go.
int64_t acknowledged_generation(const ReclaimDeps& deps);

struct ReclaimCounts {
  uint64_t removed_here = 0;      // files removed on this node
  uint64_t removed_at_peers = 0;  // shards their holders deleted
  uint64_t retried = 0;           // deletes to ask again later
  uint64_t given_up = 0;          // deletes no longer asked
  ReclaimCounts& operator+=(const ReclaimCounts& o);
};

// What the release rule asks of the node (core/db/release_rule.h): the
// generation every listed peer acknowledged, the live list, the readers'
// holds. Every listing of copies to let go takes it from here.
core::release_rule::Outside release_outside(const ReclaimDeps& deps);

// The node's own released copies that may go, all of them; only those
// noted after the note `after_note` (Manifest::last_released_note), so that
// a removal gives back its own copies without carrying out the rest.
awaitable<ReclaimCounts> reclaim_here(ReclaimDeps deps, int64_t after_note = 0);
// The released shards at holders that are due now.
awaitable<ReclaimCounts> reclaim_at_peers(ReclaimDeps deps);
// Both, in that order.
awaitable<ReclaimCounts> reclaim_released(ReclaimDeps deps);

// reclaim_at_peers in a task of its own on `ex`, not awaited; `owner` keeps
// what `deps` refers to alive. Failures are logged.
void spawn_reclaim_at_peers(asio::any_io_executor ex, ReclaimDeps deps, std::shared_ptr<const void> owner);

// The wait before asking a holder again after `attempts` failed asks.
int64_t release_retry_delay(uint32_t attempts);

}  // namespace maintenance
}  // namespace morvane::daemon
