// What the check, the rebalance, the prune and the peer check share: their
// log, the shard store on the blocking pool, the verified cached chunk and its
// re-encoding, peer-id and scored-list look-ups, sending one shard to a peer
// and recording its holder.
#pragma once

#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "core/db/manifest.h"
#include "core/protocol/checks.h"
#include "core/result.h"
#include "core/store/shard_store.h"
#include "daemon/maintenance/deps.h"
#include "daemon/pipeline/pipeline.h"

namespace morvane::daemon::maintenance {

inline bool listed(const std::vector<std::string>& list, const std::string& a) {
  return std::find(list.begin(), list.end(), a) != list.end();
}

// The synchronisation pass's log (target morvane_daemon::sync).
std::shared_ptr<spdlog::logger> sync_log();

// Runs f(ShardStore&) on the blocking pool.
template <class F>
auto on_store(const Deps& deps, F f) -> awaitable<std::invoke_result_t<F&, core::ShardStore&>> {
  auto job = [&store = deps.pipeline.get().store(), f = std::move(f)]() mutable {
    return f(store);
  };
  co_return co_await run_on(deps.runtime.blocking, std::move(job));
}

// The chunk's cached ciphertext when it has the recorded size and hashes to
// the chunk id; nothing otherwise.
awaitable<std::optional<core::Bytes>> verified_cache(const Deps& deps, const core::ChunkRecord& chunk);

// All k + m shards of a ciphertext, or the coder's error text.
awaitable<core::Result<std::vector<core::Bytes>>> encode_shards(const Deps& deps,
                                                                           const core::Bytes& ciphertext,
                                                                           size_t k, size_t m);

// The local copy of a shard; nothing when it cannot be read.
awaitable<std::optional<core::Bytes>> load_local_shard(const Deps& deps, std::string fragment_id);

// The peer id recorded for an address; "" when none is or the look-up fails.
awaitable<std::string> peer_id_of(const Deps& deps, std::string addr);

// The scored peer list; a failure is logged as "list_peers_scored: {}" and
// gives an empty list.
awaitable<std::vector<std::string>> scored_peers(const Deps& deps);

// Sends one shard to `target` (peer id `target_id`, "" when unknown; the
// live copy `candidates` as relays), listed in `scope` so that no prune
// takes it before its row names the target.
awaitable<core::Result<core::Done>> send_shard(const Deps& deps, pipeline::PlacementLedger::Scope& scope,
                                               core::ByteView shard, std::string target,
                                               std::string target_id, std::string fragment_id,
                                               const std::vector<std::string>& candidates);

// Records a shard's new holder with its peer id ("" for none, as for
// "local"), so that downloads find it there; the manifest's error text on
// failure.
awaitable<core::Result<core::Done>> set_holder(const Deps& deps, std::string fragment_id,
                                               std::string holder, std::string holder_id);

}  // namespace morvane::daemon::maintenance
