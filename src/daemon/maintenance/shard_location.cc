#include "daemon/maintenance/shard_location.h"

#include <algorithm>

#include "core/db/manifest.h"
#include "core/db/quota_db.h"
#include "core/db/shard_location.h"
#include "core/protocol/checks.h"
#include "daemon/logging/logging.h"
#include "daemon/maintenance/shard_moves.h"
#include "daemon/p2p/requests.h"
#include "daemon/p2p/transport.h"

namespace morvane::daemon::maintenance {
namespace {

namespace msg = core::p2p;
using core::LocationPhase;

// Local rows looked at per job: a short hold of the manifest each.
constexpr size_t kLocalBatch = 4096;

}  // namespace

awaitable<uint64_t> mark_missing_local_shards(const Deps& deps) {
  uint64_t marked = 0;
  int64_t after = 0;
  for (;;) {
    auto page_job = [after](core::Manifest& m) { return core::local_shards_after(m.connection(), after, kLocalBatch); };
    auto paging = deps.databases.with_manifest(std::move(page_job));
    core::LocalShards page = co_await std::move(paging);
    if (page.fragment_ids.empty()) break;
    after = page.last_row;
    std::vector<std::string> ids = std::move(page.fragment_ids);
    auto check = [&env = deps.env, &layout = deps.layout, ids]() {
      std::vector<std::string> missing;
      for (const auto& id : ids) {
        try {
          if (!env.stat(layout.shard_path(id))) missing.push_back(id);
        } catch (const std::exception&) {
          // dropped: a shard that cannot be looked at is left as recorded
        }
      }
      return missing;
    };
    auto checking = run_on(deps.runtime.blocking, std::move(check));
    std::vector<std::string> missing = co_await std::move(checking);
    if (missing.empty()) continue;
    auto mark = [missing = std::move(missing)](core::Manifest& m) {
      return core::mark_local_lost(m.connection(), missing);
    };
    auto marking = deps.databases.with_manifest(std::move(mark));
    marked += co_await std::move(marking);
  }
  co_return marked;
}

namespace {

// Whether the peer answers at all: a build that does not know ListHeldShards
// closes the connection on it, which looks like any failure.
awaitable<bool> answers_membership(const Deps& deps, const std::string& addr) {
  const auto& net = deps.network.get();
  const core::P2pMessage ask{msg::MembershipCheck{deps.p2p_port}};
  auto exchanging = p2p::exchange_direct(net, addr, ask, net.timings().connect);
  auto reply = co_await std::move(exchanging);
  co_return reply.ok() && std::holds_alternative<msg::MembershipResult>(*reply.value);
}

enum class Heard { Yes, Blind, No };

// Asks one peer for its whole list and applies it.
awaitable<Heard> hear_peer(const Deps& deps, const std::string& addr, uint64_t max_pages) {
  auto log = sync_log();
  const auto& net = deps.network.get();
  auto begin = [addr](core::Manifest& m) {
    core::begin_heard(m.connection(), addr);
    return true;
  };
  auto beginning = deps.databases.with_manifest(std::move(begin));
  co_await std::move(beginning);

  uint64_t kept = 0;
  std::string after;
  for (uint64_t page = 0;; ++page) {
    if (page >= max_pages) {
      log->warn("Locate: {} — its list runs past {} page(s), more than this node ever placed; not used", addr,
                max_pages);
      co_return Heard::No;
    }
    const core::P2pMessage ask{msg::ListHeldShards{deps.peer_id, after}};
    auto exchanging = p2p::exchange_direct(net, addr, ask, net.timings().connect);
    auto reply = co_await std::move(exchanging);
    if (!reply.ok()) {
      if (page == 0) {
        auto probing = answers_membership(deps, addr);
        if (co_await std::move(probing)) {
          auto blind = [addr](core::Manifest& m) {
            core::mark_blind(m.connection(), addr);
            return true;
          };
          auto marking = deps.databases.with_manifest(std::move(blind));
          co_await std::move(marking);
          log->warn("Locate: {} does not say which shards it holds ({}); it is not pruned until it does", addr,
                    reply.failure);
          co_return Heard::Blind;
        }
      }
      log->info("Locate: {} — not heard: {}; nothing is pruned until it is", addr, reply.failure);
      co_return Heard::No;
    }
    auto read = core::read_held_shards_reply(std::move(*reply.value), deps.peer_id, after);
    if (!read.ok()) {
      log->warn("Locate: {} — its list is refused: {}", addr, read.failure);
      co_return Heard::No;
    }
    const bool complete = read.value->complete;
    if (!read.value->fragment_ids.empty()) {
      after = read.value->fragment_ids.back();
      auto add = [ids = std::move(read.value->fragment_ids)](core::Manifest& m) {
        return core::add_heard(m.connection(), ids);
      };
      auto adding = deps.databases.with_manifest(std::move(add));
      kept += co_await std::move(adding);
    }
    if (complete) break;
  }

  auto id_job = [addr](core::QuotaDb& q) { return q.peer_id_for_addr(addr); };
  auto looking = deps.databases.with_quota(std::move(id_job));
  const std::string peer_id = (co_await std::move(looking)).value_or("");
  auto apply = [addr, peer_id, kept](core::Manifest& m) {
    return core::apply_heard(m.connection(), addr, peer_id, kept);
  };
  auto applying = deps.databases.with_manifest(std::move(apply));
  const core::HeardOutcome out = co_await std::move(applying);
  log->info("Locate: {} holds {} shard(s) of this node's chunks — {} recorded there now; of those recorded "
            "there before, {} found at another peer and {} missing",
            addr, out.listed, out.found, out.moved, out.gone);
  co_return Heard::Yes;
}

awaitable<void> locate(Deps deps) {
  auto log = sync_log();
  auto phase_job = [](core::Manifest& m) { return core::location_phase(m.connection()); };
  auto reading = deps.databases.with_manifest(std::move(phase_job));
  LocationPhase phase = co_await std::move(reading);
  if (phase == LocationPhase::None) co_return;
  if (phase == LocationPhase::Unlocated) {
    // The lost machine's own shards first: every peer's list is then
    // applied to rows that say what this machine holds.
    auto marking = mark_missing_local_shards(deps);
    const uint64_t marked = co_await std::move(marking);
    auto begin = [](core::Manifest& m) { return core::begin_locating(m.connection()); };
    auto beginning = deps.databases.with_manifest(std::move(begin));
    if (!co_await std::move(beginning)) co_return;  // replaced meanwhile: the next round starts again
    log->info("Locate: the manifest came back from a copy — {} shard(s) it placed on this machine are not on "
              "this disk; asking the peers which shards they hold",
              marked);
  }

  const std::vector<std::string> peers = deps.peers.list();
  struct Ask {
    std::vector<std::pair<std::string, bool>> peers;  // address, whether its copy is known
    uint64_t rows = 0;
  };
  auto which = [peers](core::Manifest& m) {
    auto& c = m.connection();
    Ask out;
    const auto ask = core::peers_to_locate(c, peers);
    if (ask.empty()) return out;
    const auto copies = core::held_copies(c);
    for (const auto& addr : ask) out.peers.emplace_back(addr, copies.contains(addr));
    auto rows = c.prepare("SELECT COUNT(*) FROM shards");
    out.rows = rows.step() ? rows.column_count(0) : 0;
    return out;
  };
  auto listing = deps.databases.with_manifest(std::move(which));
  const Ask ask = co_await std::move(listing);
  if (ask.peers.empty() && phase == LocationPhase::Located) co_return;
  // A peer may host shards no row names any more, but not without end.
  const uint64_t max_pages = 2 * (ask.rows / core::kHeldShardsPage) + 8;
  for (const auto& [addr, copy_known] : ask.peers) {
    // Which copy of the manifest it keeps first: a newer one holds every
    // prune and is never overwritten.
    if (!copy_known) {
      auto hearing_copy = hear_held_copy(deps, addr);
      if (!co_await std::move(hearing_copy)) {
        log->info("Locate: {} — not heard; nothing is pruned until it is", addr);
        continue;
      }
    }
    auto hearing = hear_peer(deps, addr, max_pages);
    co_await std::move(hearing);
  }
  // Asked again each round while a version the copy names cannot be
  // rebuilt: replacing or removing that file ends it.
  auto finish = [peers](core::Manifest& m) {
    core::finish_locating_round(m.connection(), peers);
    return core::end_location_when_done(m.connection(), peers);
  };
  auto finishing = deps.databases.with_manifest(std::move(finish));
  if (co_await std::move(finishing))
    log->info("Locate: every peer has been heard and every file the manifest names can be rebuilt: done");
}

}  // namespace

awaitable<void> locate_restored_shards(Deps deps) {
  try {
    auto locating = locate(deps);
    co_await std::move(locating);
  } catch (const std::exception& e) {
    // The next round asks again; until then nothing is pruned.
    sync_log()->warn("Locate: failed: {}", e.what());
  }
}

}  // namespace morvane::daemon::maintenance
