#include "daemon/maintenance/prune.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "core/db/last_prunes.h"
#include "core/env/clock.h"
#include "core/db/manifest.h"
#include "core/db/release_rule.h"
#include "core/db/released_holders.h"
#include "core/db/shard_location.h"
#include "core/protocol/codec.h"
#include "daemon/maintenance/shard_moves.h"
#include "daemon/maintenance/reclaim.h"
#include "daemon/maintenance/store_sweep.h"
#include "daemon/p2p/frame.h"
#include "daemon/p2p/requests.h"

namespace morvane::daemon::maintenance {

static_assert(PruneSchedule::Settings{}.max_request_body == p2p::kMaxFrameBody);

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

// What may have left peers shards no row names since the last look.
struct Changes {
  // What the release rule says of the holders as a whole: a restore not
  // settled, a restored manifest's shards still being located, a restored
  // version that cannot be rebuilt.
  core::release_rule::Answer answer;
  bool unknown = false;  // the manifest's record starts now: anything may have
  std::vector<std::string> holders;
  int64_t mark = 0;  // where the record was read up to
};

Changes read_changes(core::Manifest& m, int64_t since,
                     const std::vector<std::pair<std::string, std::string>>& sent,
                     const core::release_rule::Outside& outside) {
  Changes out;
  auto& c = m.connection();
  {
    core::sqlite::Transaction tx(c);
    out.answer = core::release_rule::ask(c, outside);
    tx.commit();
  }
  if (!out.answer.prunes()) return out;
  out.unknown = !core::watch_released_holders(c);
  auto released = core::released_holders_since(c, out.unknown ? 0 : since);
  out.holders = std::move(released.holders);
  out.mark = released.mark;
  for (auto& addr : core::holders_not_recorded(c, sent)) out.holders.push_back(std::move(addr));
  return out;
}

void log_held(const core::release_rule::Answer& answer) {
  if (!answer.newer.empty()) {
    sync_log()->info("Prune: held — {} keep(s) a newer copy of the manifest than the restored one",
                     fmt::join(answer.newer, ", "));
  } else if (answer.holders == core::release_rule::HolderHold::Locating) {
    sync_log()->info("Prune: held — the restored manifest's shards are still being located at the peers");
  } else {
    sync_log()->info("Prune: held — the manifest was restored and a peer may hold a newer one");
  }
}

// What the manifest says of a prune answered: when its list was read
// (Unix seconds), and the list's digest when every id in it had a row.
struct Answered {
  int64_t read_at = 0;
  std::optional<std::string> digest;
  int64_t forget_before = 0;  // older notes go
};

// Notes in the manifest that `addr` answered a prune (bookkeeping).
awaitable<void> note_answered(const Deps& deps, const std::string& addr, const Answered& answered) {
  try {
    auto note = [addr, answered](core::Manifest& m) {
      core::last_prunes::pruned(m.connection(), addr, answered.read_at, answered.digest, answered.forget_before);
      return 0;
    };
    auto noting = deps.databases.with_manifest(std::move(note));
    co_await std::move(noting);
  } catch (const std::exception& e) {
    // Only the next start prunes this peer again.
    sync_log()->debug("Prune: {} — not noted in the manifest: {}", addr, e.what());
  }
}

awaitable<void> prune_peer_shards(Deps deps, PruneMark mark, std::string addr, core::P2pMessage request,
                                  size_t n_kept, Answered answered) {
  auto log = sync_log();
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
        log->info("Prune: {} — {} orphan shard(s) deleted ({} kept)", addr, *ack.value, n_kept);
      } else {
        log->debug("Prune: {} — nothing to delete", addr);
      }
      auto noting = note_answered(deps, addr, answered);
      co_await std::move(noting);
      co_return;
    }
    failure = std::move(ack.failure);
  }
  deps.maintenance_state.prune_schedule().not_done(addr);
  log->warn("Prune: {} — failed: {}", addr, failure);
}

// The prune of a peer whose list to keep does not fit a request: the peer
// lists what it holds for this node, page by page (as after a restore), and
// each shard of it that `keep` (sorted) lacks is deleted singly. Sends to the
// peer wait for the end as for a list. A peer that cannot list is left for
// the next sweep.
awaitable<void> prune_by_listing(Deps deps, PruneMark mark, std::string addr, std::vector<std::string> keep,
                                 Answered answered) {
  auto log = sync_log();
  const auto& net = deps.network.get();
  // More pages than the list to keep fills twice over is no list of this
  // node's shards.
  const uint64_t max_pages = 2 * (keep.size() / core::kHeldShardsPage + 1) + 16;
  uint64_t deleted = 0;
  std::string after;
  std::string failure;
  for (uint64_t page = 0; failure.empty(); ++page) {
    if (page >= max_pages) {
      failure = fmt::format("its list runs past {} page(s)", max_pages);
      break;
    }
    const core::P2pMessage ask{core::p2p::ListHeldShards{deps.peer_id, after}};
    auto exchanging = p2p::exchange_direct(net, addr, ask, net.timings().connect);
    auto reply = co_await std::move(exchanging);
    if (!reply.ok()) {
      failure = std::move(reply.failure);
      break;
    }
    auto read = core::read_held_shards_reply(std::move(*reply.value), deps.peer_id, after);
    if (!read.ok()) {
      failure = std::move(read.failure);
      break;
    }
    std::vector<std::string> orphans;
    for (const auto& id : read.value->fragment_ids) {
      if (!std::binary_search(keep.begin(), keep.end(), id)) orphans.push_back(id);
    }
    if (!read.value->fragment_ids.empty()) after = read.value->fragment_ids.back();
    auto deleting = p2p::send_delete_shards(net, addr, orphans, deps.peer_id);
    for (const auto& done : co_await std::move(deleting)) {
      if (done.ok()) {
        ++deleted;
      } else if (failure.empty()) {
        failure = done.failure;
      }
    }
    if (read.value->complete) break;
  }
  if (!failure.empty()) {
    log->warn("Prune: {} — failed: {}", addr, failure);
    co_return;
  }
  if (deleted > 0) {
    log->info("Prune: {} — {} orphan shard(s) deleted ({} kept)", addr, deleted, keep.size());
  } else {
    log->debug("Prune: {} — nothing to delete", addr);
  }
  auto noting = note_answered(deps, addr, answered);
  co_await std::move(noting);
}

}  // namespace

awaitable<void> prune_all_peers(Deps deps) {
  const std::vector<std::string> peers = deps.peers.list();
  if (peers.empty()) co_return;
  auto log = sync_log();
  auto& ledger = deps.pipeline.get().placements();
  PruneSchedule& schedule = deps.maintenance_state.prune_schedule();
  Clock& clock = deps.runtime.clock;

  // What changed: a look at a few rows, not a read of the store. What may
  // go is the release rule's answer, asked with what the node sees now.
  const core::release_rule::Outside outside = release_outside(reclaim_deps(deps));
  auto placed = ledger.take_placed();
  Changes changes;
  try {
    auto look = [since = schedule.released_mark(), sent = std::move(placed.sent), &outside](core::Manifest& m) {
      return read_changes(m, since, sent, outside);
    };
    auto reading = deps.databases.with_manifest(std::move(look));
    changes = co_await std::move(reading);
  } catch (const std::exception& e) {
    schedule.note_all_changed();  // what was taken is not known any more
    log->warn("Prune: failed to read manifest: {}", e.what());
    co_return;
  }
  if (!changes.answer.prunes()) {
    schedule.note_all_changed();
    log_held(changes.answer);
    co_return;
  }
  // A shard is kept while a copy of the manifest on some peer may name it
  // there: nothing is pruned until every peer holds a snapshot of this run,
  // and what was released since the one they all hold is kept below.
  if (deps.replication.acked_by_all(peers) == 0) {
    schedule.note_all_changed();
    log->debug("Prune: held until every peer holds a copy of the manifest");
    co_return;
  }
  schedule.set_released_mark(changes.mark);
  if (changes.unknown) schedule.note_all_changed();
  if (placed.overflowed) schedule.note_changed(peers);
  schedule.note_changed(changes.holders);
  // A peer that cannot say what it holds keeps everything while the
  // manifest's shards are being located.
  std::vector<std::string> eligible;
  for (const auto& p : peers)
    if (!changes.answer.blind_peers.contains(p)) eligible.push_back(p);
  std::set<std::string> unseen;
  const std::vector<std::string> due = schedule.take_due(eligible, clock.now(), &unseen);
  // Noted shards kept at their holders now may go once every version named
  // can be rebuilt: every peer stays due (after the spacing) while it lasts.
  if (changes.answer.keeps_noted_at_holders()) {
    log->debug("Prune: the restored manifest names a version that cannot be rebuilt: the shards it notes as "
               "released stay at their holders");
    schedule.note_all_changed();
  }
  if (due.empty()) {
    log->debug("Prune: no peer has anything to drop");
    co_return;
  }

  // Each peer's mark is set before the manifest is read: a shard sent after
  // the read waits for the peer's answer, one sent before is either in the
  // manifest or still listed in the ledger.
  std::vector<PruneMark> marks;
  std::vector<std::vector<std::string>> in_flight;
  for (const auto& addr : due) {
    in_flight.push_back(ledger.begin_prune(addr));
    marks.emplace_back(deps, addr);
  }
  // A peer due only because this run has not pruned it yet, whose last
  // prune (before start-up, within the sweep period) had the list it would
  // get now, has nothing to drop that the list would tell it: it is left be.
  // Shards released there since went as single deletions; the sweep reaches
  // anything else (the ones a crash left) a day after that prune.
  const int64_t read_at = core::env::unix_seconds(deps.env);
  const int64_t sweep_secs =
      std::chrono::duration_cast<std::chrono::seconds>(schedule.settings().sweep_every).count();
  std::map<std::string, int64_t> pruned_before;  // peer -> when, of those left be
  std::optional<std::map<std::string, std::vector<std::string>>> by_holder;
  try {
    // A peer that registered itself meanwhile may keep a newer copy: the
    // hold is judged again over the list as it is now.
    auto group = [&outside, &live = deps.peers, wanted = std::set<std::string>(due.begin(), due.end()), &unseen,
                  &pruned_before, read_at, sweep_secs](core::Manifest& m)
        -> std::optional<std::map<std::string, std::vector<std::string>>> {
      // A shard released where it is (its row moved or gone) stays there
      // while it may not go: a peer's copy may name it, a held version or
      // a reader uses it. Asked again: a restore may have come meanwhile.
      core::release_rule::Outside now = outside;
      now.peers = live.list();
      core::KeptAtHolders kept = m.list_held_released_remote(now);
      if (!kept.answer.prunes()) return std::nullopt;
      std::map<std::string, std::vector<std::string>> out;
      for (auto& [fragment_id, holder] : m.list_remote_shards()) {
        if (wanted.contains(holder)) out[holder].push_back(std::move(fragment_id));
      }
      // A holder's list has each id once.
      for (auto& [fragment_id, holder] : kept.copies) {
        if (wanted.contains(holder)) out[holder].push_back(std::move(fragment_id));
      }
      for (auto& [holder, ids] : out) {
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
      }
      if (!unseen.empty()) {
        for (const auto& [holder, last] : core::last_prunes::all(m.connection())) {
          if (!unseen.contains(holder) || !last.digest || last.at > read_at || read_at - last.at >= sweep_secs)
            continue;
          const auto it = out.find(holder);
          if (*last.digest == core::last_prunes::list_digest(it != out.end() ? it->second : std::vector<std::string>{}))
            pruned_before.emplace(holder, last.at);
        }
      }
      return out;
    };
    auto reading = deps.databases.with_manifest(std::move(group));
    by_holder = co_await std::move(reading);
  } catch (const std::exception& e) {
    for (const auto& addr : due) schedule.not_done(addr);
    log->warn("Prune: failed to read manifest: {}", e.what());
    co_return;
  }
  if (!by_holder) {
    schedule.note_all_changed();
    log->info("Prune: held — the manifest was restored meanwhile");
    co_return;
  }
  const uint64_t max_body = schedule.settings().max_request_body;
  auto ex = co_await asio::this_coro::executor;
  for (size_t i = 0; i < due.size(); ++i) {
    const std::string& addr = due[i];
    if (auto before = pruned_before.find(addr); before != pruned_before.end() && in_flight[i].empty()) {
      schedule.pruned_before(addr, clock.now() - std::chrono::seconds(read_at - before->second));
      log->debug("Prune: {} — took the same list {} s ago: not sent again", addr, read_at - before->second);
      continue;  // its mark ends with `marks`
    }
    std::vector<std::string> keep;
    if (auto it = by_holder->find(addr); it != by_holder->end()) keep = std::move(it->second);
    Answered answered{read_at, core::last_prunes::list_digest(keep), read_at - sweep_secs};
    std::set<std::string> recorded(keep.begin(), keep.end());
    for (auto& id : in_flight[i]) {
      if (recorded.insert(id).second) {
        keep.push_back(std::move(id));
        answered.digest.reset();
      }
    }
    const size_t n_kept = keep.size();
    core::P2pMessage request = core::p2p::PruneShards{deps.peer_id, std::move(keep)};
    // A list cut to fit would delete what it leaves out: one that does not
    // fit is not sent (the peer would refuse it). The peer lists what it
    // holds instead and the orphans go singly, at the sweep alone (its
    // released shards go to it as single deletions meanwhile).
    const uint64_t body = core::MessageTextCursor(request).size();
    if (body > max_body) {
      if (schedule.too_large(addr, clock.now())) {
        log->warn("Prune: {} — the list of {} shard(s) to keep takes {} bytes, over the {} a peer accepts; "
                  "the peer lists what it holds and the shards to drop go one by one",
                  addr, n_kept, body, max_body);
      }
      keep = std::move(std::get<core::p2p::PruneShards>(request).active_fragment_ids);
      std::sort(keep.begin(), keep.end());
      asio::co_spawn(ex, prune_by_listing(deps, std::move(marks[i]), addr, std::move(keep), std::move(answered)),
                     asio::detached);
      continue;
    }
    schedule.sent(addr);
    asio::co_spawn(ex, prune_peer_shards(deps, std::move(marks[i]), addr, std::move(request), n_kept,
                                         std::move(answered)),
                   asio::detached);
  }
}

}  // namespace morvane::daemon::maintenance
