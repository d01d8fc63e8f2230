#include "daemon/maintenance/prune.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <map>
#include <set>

#include "core/db/manifest.h"
#include "daemon/maintenance/shard_moves.h"
#include "daemon/p2p/requests.h"

namespace morvane::daemon::maintenance {

namespace {

// A prune of one peer under way: sends to it wait until this ends.
class PruneMark {
 public:
  PruneMark(const Deps& deps, std::string addr)
      : ledger_(&deps.pipeline.get().placements()), owner_(deps.owner), addr_(std::move(addr)) {}
  PruneMark(PruneMark&& o) noexcept
      : ledger_(std::exchange(o.ledger_, nullptr)), owner_(std::move(o.owner_)), addr_(std::move(o.addr_)) {}
  PruneMark(const PruneMark&) = delete;
  ~PruneMark() {
    if (ledger_) ledger_->end_prune(addr_);
  }

 private:
  pipeline::PlacementLedger* ledger_;
  std::shared_ptr<const void> owner_;  // keeps the ledger alive
  std::string addr_;
};

awaitable<void> prune_peer_shards(Deps deps, PruneMark mark,
                                  std::string addr, std::vector<std::string> keep) {
  auto log = sync_log();
  const core::P2pMessage request = core::p2p::PruneShards{deps.peer_id, std::move(keep)};
  const auto& net = deps.network.get();
  // Bounded: the connect by the transfer connect bound, the reply by the
  // request's read bound.
  auto exchanging = p2p::exchange_direct(net, addr, request, net.timings().connect);
  auto reply = co_await std::move(exchanging);
  std::string failure = std::move(reply.failure);
  if (reply.ok()) {
    auto ack = core::read_prune_reply(*reply.value);
    if (ack.ok()) {
      if (*ack.value > 0) {
        log->info("Prune: {} — {} orphan shard(s) deleted", addr, *ack.value);
      } else {
        log->debug("Prune: {} — nothing to delete", addr);
      }
      co_return;
    }
    failure = std::move(ack.failure);
  }
  log->warn("Prune: {} — failed: {}", addr, failure);
}

}  // namespace

awaitable<void> prune_all_peers(Deps deps) {
  const std::vector<std::string> peers = deps.peers.list();
  if (peers.empty()) co_return;
  auto& ledger = deps.pipeline.get().placements();
  // Each peer's mark is set before the manifest is read: a shard sent after
  // the read waits for the peer's answer, one sent before is either in the
  // manifest or still listed in the ledger.
  std::vector<PruneMark> marks;
  std::vector<std::vector<std::string>> in_flight;
  for (const auto& addr : peers) {
    in_flight.push_back(ledger.begin_prune(addr));
    marks.emplace_back(deps, addr);
  }
  std::map<std::string, std::vector<std::string>> by_holder;
  try {
    auto group = [](core::Manifest& m) {
      std::map<std::string, std::vector<std::string>> out;
      for (auto& [fragment_id, holder] : m.list_remote_shards()) {
        out[holder].push_back(std::move(fragment_id));
      }
      return out;
    };
    auto reading = deps.databases.with_manifest(std::move(group));
    by_holder = co_await std::move(reading);
  } catch (const std::exception& e) {
    sync_log()->warn("Prune: failed to read manifest: {}", e.what());
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  for (size_t i = 0; i < peers.size(); ++i) {
    std::vector<std::string> keep;
    if (auto it = by_holder.find(peers[i]); it != by_holder.end()) keep = it->second;
    std::set<std::string> recorded(keep.begin(), keep.end());
    for (auto& id : in_flight[i]) {
      if (recorded.insert(id).second) keep.push_back(std::move(id));
    }
    asio::co_spawn(ex, prune_peer_shards(deps, std::move(marks[i]), peers[i], std::move(keep)),
                   asio::detached);
  }
}

}  // namespace morvane::daemon::maintenance
