#include "daemon/maintenance/shard_moves.h"

#include "core/db/manifest.h"
#include "core/db/quota_db.h"
#include "daemon/logging/logging.h"
#include "daemon/p2p/requests.h"

namespace morvane::daemon::maintenance {

std::shared_ptr<spdlog::logger> sync_log() { return logger(kTargetSync); }

awaitable<std::string> peer_id_of(AppState& state, std::string addr) {
  try {
    auto lookup = [addr](core::QuotaDb& q) { return q.peer_id_for_addr(addr).value_or(""); };
    co_return co_await state.databases().with_quota(std::move(lookup));
  } catch (const std::exception&) {
    co_return std::string();  // an unreadable row counts as no peer id
  }
}

awaitable<std::vector<std::string>> scored_peers(AppState& state) {
  try {
    auto list = [](core::QuotaDb& q) { return q.list_peers_scored(); };
    co_return co_await state.databases().with_quota(std::move(list));
  } catch (const std::exception& e) {
    sync_log()->warn("list_peers_scored: {}", e.what());
  }
  co_return std::vector<std::string>{};
}

awaitable<core::ReplyOutcome<core::Done>> send_shard(AppState& state,
                                                     pipeline::PlacementLedger::Scope& scope,
                                                     core::ByteView shard, std::string target,
                                                     std::string target_id, std::string fragment_id,
                                                     const std::vector<std::string>& candidates) {
  auto listing = scope.before_send(target, fragment_id);
  co_await std::move(listing);
  auto sending = p2p::send_store_shard(state.network.get(), shard, target, fragment_id,
                                       state.peer_id(), target_id, candidates);
  co_return co_await std::move(sending);
}

awaitable<std::optional<std::string>> set_holder(AppState& state, std::string fragment_id,
                                                 std::string holder, std::string holder_id) {
  try {
    auto update = [fragment_id, holder, holder_id](core::Manifest& m) {
      std::optional<std::string> id;
      if (!holder_id.empty()) id = holder_id;
      m.set_shard_holder(fragment_id, holder, id);
      return 0;
    };
    co_await state.databases().with_manifest(std::move(update));
  } catch (const std::exception& e) {
    co_return std::string(e.what());
  }
  co_return std::nullopt;
}

}  // namespace morvane::daemon::maintenance
