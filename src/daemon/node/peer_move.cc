/*
 * Takes the old address from the quota database, drops it from the live list, then rewrites the
 * shard rows in the manifest, each database step awaited before the next. A failed look-up ends
 * the move early and a failed manifest update is only logged, so neither reaches the caller as an
 * exception.
 */
#include "daemon/node/peer_move.h"

#include <optional>

#include "core/db/manifest.h"
#include "core/db/quota_db.h"
#include "daemon/logging/logging.h"

namespace morvane::daemon {

awaitable<void> move_known_peer(Databases& databases, PeerDirectory& peers, std::string peer_id,
                                std::string addr) {
  auto look_up = [peer_id](core::QuotaDb& q) -> std::optional<std::string> {
    try {
      return q.addr_for_peer_id(peer_id);
    } catch (const std::exception&) {
      return std::nullopt;  // dropped: the peer is taken as new
    }
  };
  auto looking = databases.with_quota(std::move(look_up));
  const std::optional<std::string> old = co_await std::move(looking);
  if (!old || *old == addr) co_return;
  peers.remove(*old);
  // Both addresses are copied into the job, since the log lines below still need them.
  auto move = [from = *old, addr](core::Manifest& m) { return m.move_peer_shards(from, addr); };
  try {
    auto moving = databases.with_manifest(std::move(move));
    const uint64_t moved = co_await std::move(moving);
    logger(kTargetApi)->info("Peer {:.16} moved from {} to {} ({} shards)", peer_id, *old, addr, moved);
  } catch (const std::exception& e) {
    logger(kTargetApi)->warn("Peer {:.16} moved from {} to {}; its shards stay recorded at the old address: {}",
                             peer_id, *old, addr, e.what());
  }
}

}  // namespace morvane::daemon
