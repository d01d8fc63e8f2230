/*
 * Steps for moving a chunk's shards: read and verify the cached ciphertext, encode it, load a
 * stored shard, send it to a peer and record the new holder. Store and database work goes through
 * on_store, with_quota and with_manifest, while hashing and encoding run on the pipeline's
 * executor. Exceptions from the reads, the encoding and the row update end here as an empty value
 * or a failed Result. Sending leaves the shard's row alone, so a move is recorded only by a
 * separate set_holder call.
 */
#include "daemon/maintenance/shard_moves.h"

#include "core/crypto/crypto.h"
#include "core/db/manifest.h"
#include "core/erasure/erasure.h"
#include "core/db/quota_db.h"
#include "daemon/logging/logging.h"
#include "daemon/p2p/requests.h"

namespace morvane::daemon::maintenance {

std::shared_ptr<spdlog::logger> sync_log() { return logger(kTargetSync); }

// The chunk id is the BLAKE3 hex of the ciphertext, so a damaged or truncated entry fails a check
// and reads as no entry. The size is compared first, which spares hashing bytes that cannot match.
awaitable<std::optional<core::Bytes>> verified_cache(const Deps& deps, const core::ChunkRecord& chunk) {
  auto load = [id = chunk.chunk_id](core::ShardStore& s) -> std::optional<core::Bytes> {
    try {
      return s.load_local_chunk(id);
    } catch (const std::exception&) {
      return std::nullopt;  // no cache entry: the callers fetch or skip
    }
  };
  auto loading = on_store(deps, std::move(load));
  std::optional<core::Bytes> cached = co_await std::move(loading);
  if (!cached || cached->size() != chunk.ciphertext_size) co_return std::nullopt;
  // Capturing by reference avoids a copy; the coroutine frame keeps the bytes alive until the hash
  // has been awaited.
  auto hash = [&cached] { return core::blake3_hex(*cached); };
  auto hashing = run_on(deps.pipeline.get().executor(), std::move(hash));
  if (co_await std::move(hashing) != chunk.chunk_id) co_return std::nullopt;
  co_return cached;
}

// The job reads the ciphertext by reference on another executor, so the caller must keep it alive
// and unchanged until this completes.
awaitable<core::Result<std::vector<core::Bytes>>> encode_shards(const Deps& deps,
                                                                const core::Bytes& ciphertext, size_t k,
                                                                size_t m) {
  auto job = [&ciphertext, k, m]() -> core::Result<std::vector<core::Bytes>> {
    try {
      return core::success(core::erasure_encode(ciphertext, k, m));
    } catch (const std::exception& e) {
      return core::failure<std::vector<core::Bytes>>(e.what());
    }
  };
  auto encoding = run_on(deps.pipeline.get().executor(), std::move(job));
  co_return co_await std::move(encoding);
}

awaitable<std::optional<core::Bytes>> load_local_shard(const Deps& deps, std::string fragment_id) {
  auto load = [fragment_id = std::move(fragment_id)](core::ShardStore& s) -> std::optional<core::Bytes> {
    try {
      return s.load_shard(fragment_id);
    } catch (const std::exception&) {
      return std::nullopt;  // unreadable counts as absent
    }
  };
  auto loading = on_store(deps, std::move(load));
  co_return co_await std::move(loading);
}

// Empty stands for both an unknown address and a failed lookup; set_holder accepts that empty
// string as "no id".
awaitable<std::string> peer_id_of(const Deps& deps, std::string addr) {
  try {
    auto lookup = [addr](core::QuotaDb& q) { return q.peer_id_for_addr(addr).value_or(""); };
    co_return co_await deps.databases.with_quota(std::move(lookup));
  } catch (const std::exception&) {
    co_return std::string();  // an unreadable row counts as no peer id
  }
}

// A failed read gives the same empty list as having no peers; only the warning tells them apart.
awaitable<std::vector<std::string>> scored_peers(const Deps& deps) {
  try {
    auto list = [](core::QuotaDb& q) { return q.list_peers_scored(); };
    co_return co_await deps.databases.with_quota(std::move(list));
  } catch (const std::exception& e) {
    sync_log()->warn("list_peers_scored: {}", e.what());
  }
  co_return std::vector<std::string>{};
}

awaitable<core::Result<core::Done>> send_shard(const Deps& deps, pipeline::PlacementLedger::Scope& scope,
                                               core::ByteView shard, std::string target,
                                               std::string target_id, std::string fragment_id,
                                               const std::vector<std::string>& candidates) {
  // Awaited before the send starts, so the scope knows of the target and fragment before any bytes
  // go out.
  auto listing = scope.before_send(target, fragment_id);
  co_await std::move(listing);
  auto sending = p2p::send_store_shard(deps.network.get(), shard, target, fragment_id,
                                       deps.peer_id, target_id, candidates);
  co_return co_await std::move(sending);
}

awaitable<core::Result<core::Done>> set_holder(const Deps& deps, std::string fragment_id,
                                               std::string holder, std::string holder_id) {
  try {
    auto update = [fragment_id, holder, holder_id](core::Manifest& m) {
      std::optional<std::string> id;
      // An empty id is passed on as nullopt, not as an empty string.
      if (!holder_id.empty()) id = holder_id;
      m.set_shard_holder(fragment_id, holder, id);
      return 0;
    };
    co_await deps.databases.with_manifest(std::move(update));
  } catch (const std::exception& e) {
    co_return core::failure<core::Done>(e.what());
  }
  co_return core::done();
}

}  // namespace morvane::daemon::maintenance
