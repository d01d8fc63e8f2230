#include "daemon/routes/peer_routes.h"

#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <type_traits>

#include "core/env/clock.h"
#include "core/db/manifest.h"
#include "core/db/shard_location.h"
#include "core/db/quota_db.h"
#include "core/protocol/checks.h"
#include "daemon/api/extract.h"
#include "daemon/api/validation.h"
#include "daemon/logging/logging.h"
#include "daemon/node/peer_move.h"
#include "daemon/p2p/requests.h"

namespace morvane::daemon {
namespace {

namespace msg = core::p2p;

// What the Ping exchange learns of a peer: its id and announced threshold.
struct PeerIdentity {
  std::string peer_id;
  uint32_t threshold_days = core::kDefaultThresholdDays;
};

// The Ping exchange of an add. An address whose host resolves to nothing is
// refused (400): such a peer could never be reached, and listing it would
// only mislead. Any other failure leaves the add to go on without an id.
awaitable<core::Result<msg::Pong>> ping_peer(const routes::Deps& deps, const std::string& addr) {
  const auto& net = deps.network.get();
  p2p::StreamPtr stream;
  std::optional<p2p::IoErrorKind> failed_kind;
  std::string failure;
  try {
    auto connecting = net.transport().connect(addr, net.timings().connect);
    stream = co_await std::move(connecting);
  } catch (const p2p::IoError& e) {
    failed_kind = e.kind();
    failure = e.what();
  } catch (const std::exception& e) {
    failed_kind = p2p::IoErrorKind::Other;
    failure = e.what();
  }
  if (failed_kind == p2p::IoErrorKind::NotResolved) {
    throw api::ApiFailure(400, fmt::format("Cannot resolve {}: {}", addr, failure));
  }
  if (failed_kind) {
    co_return core::failure<msg::Pong>(fmt::format("Connect to {}: {}", addr, failure));
  }
  const core::P2pMessage ping{msg::Ping{deps.identity.peer_id, deps.p2p_port}};
  auto exchange = p2p::exchange_on(net, *stream, ping);
  auto reply = co_await std::move(exchange);
  stream->close();
  if (!reply.ok()) co_return core::failure_of<msg::Pong>(std::move(reply));
  co_return core::read_ping_reply(*reply.value);
}

awaitable<void> notify_peer_added(routes::Deps deps, std::string addr,
                                  std::string own_peer_id, uint16_t p2p_port, uint32_t threshold_days) {
  auto sending =
      p2p::send_add_peer(deps.network.get(), addr, p2p_port, own_peer_id, threshold_days);
  auto sent = co_await std::move(sending);
  auto log = logger(kTargetApi);
  if (sent.ok()) {
    log->info("Peer {} added us back (reciprocal)", addr);
  } else {
    log->warn("Could not notify peer {} for reciprocal add: {}", addr, sent.failure);
  }
}

awaitable<void> notify_peer_removed(routes::Deps deps, std::string addr,
                                    uint16_t p2p_port) {
  const auto& net = deps.network.get();
  const core::P2pMessage request{msg::RemovePeer{p2p_port}};
  auto exchange = p2p::exchange_direct(net, addr, request, net.timings().connect);
  auto reply = co_await std::move(exchange);
  const auto outcome = reply.ok() ? core::read_remove_peer_reply(*reply.value)
                                  : core::failure<core::Done>(reply.failure);
  auto log = logger(kTargetApi);
  if (outcome.ok()) {
    log->info("Peer {} removed us back (reciprocal)", addr);
  } else {
    log->warn("Could not notify peer {} for reciprocal remove: {}", addr, outcome.failure);
  }
}

// Whether the owner has `addr` as a peer: in the live list or in a peers row.
// A quota read that fails counts as listed, so a removal still goes on.
awaitable<bool> is_listed_peer(const routes::Deps& deps, const std::string& addr) {
  if (deps.peers.contains(addr)) co_return true;
  auto find = [addr](core::QuotaDb& q) {
    try {
      const auto rows = q.list_peers();
      return std::any_of(rows.begin(), rows.end(), [&](const core::PeerRecord& p) { return p.addr == addr; });
    } catch (const std::exception&) {
      return true;
    }
  };
  auto finding = deps.databases.with_quota(std::move(find));
  co_return co_await std::move(finding);
}

api::ApiFailure not_a_peer(const std::string& addr) { return api::ApiFailure(404, addr + " is not a peer"); }

}  // namespace

awaitable<api::Response> handle_list_peers(Databases& databases) {
  auto list = [](core::QuotaDb& q) {
    std::vector<core::api::PeerInfo> rows;
    for (const auto& p : q.list_peers()) {
      core::api::PeerInfo info;
      info.peer_id = p.peer_id;
      info.addr = p.addr;
      info.reliability_score = p.reliability_score;
      info.last_seen = p.last_seen;
      info.contributed_bytes = p.contributed_bytes;
      info.used_bytes = p.used_bytes;
      info.threshold_days = p.threshold_days;
      try {
        info.hosted_shard_count = static_cast<uint64_t>(q.count_hosted_shards(p.peer_id));
      } catch (const std::exception&) {
        info.hosted_shard_count = 0;  // a failed count reads as none
      }
      rows.push_back(std::move(info));
    }
    return rows;
  };
  std::vector<core::api::PeerInfo> rows;
  try {
    auto listing = databases.with_quota(std::move(list));
    rows = co_await std::move(listing);
  } catch (const std::exception& e) {
    throw api::quota_error_to_internal(e);
  }
  auto counts = [rows = std::move(rows)](core::Manifest& m) mutable {
    for (auto& info : rows) {
      try {
        info.shard_count = m.count_shards_on_peer(info.addr);
      } catch (const std::exception&) {
        info.shard_count = 0;
      }
      try {
        info.last_sync = m.last_upload_on_peer(info.addr);
      } catch (const std::exception&) {
        info.last_sync = std::nullopt;
      }
    }
    return std::move(rows);
  };
  auto counting = databases.with_manifest(std::move(counts));
  auto filled = co_await std::move(counting);
  co_return api::json_response(filled);
}

awaitable<api::Response> handle_add_peer(const routes::Deps& deps,
                                         const core::api::AddPeerRequest& body) {
  const std::string addr = body.addr;
  api::validate_peer_addr(addr);

  PeerIdentity peer{addr, core::kDefaultThresholdDays};
  auto pinging = ping_peer(deps, addr);
  auto pong = co_await std::move(pinging);
  const bool reached = pong.ok();
  if (reached) {
    peer.peer_id = pong.value->peer_id;
    peer.threshold_days = core::recorded_threshold_days(pong.value->threshold_days);
  } else {
    logger(kTargetApi)->warn("Could not ping peer {} to get peer_id: {} — using addr as fallback",
                             addr, pong.failure);
  }

  if (reached) {
    auto moving = move_known_peer(deps.databases, deps.peers, peer.peer_id, addr);
    co_await std::move(moving);
  }
  deps.peers.add(addr, std::numeric_limits<size_t>::max());
  // A peer that did not answer has not been seen: 0 says so (never), and
  // keeps it from showing as seen and reliable before it ever was.
  const int64_t last_seen = reached ? core::env::unix_seconds(deps.env) : 0;
  const uint32_t own_threshold = deps.config.read([](const Config& c) { return c.gc.threshold_days; });

  core::PeerRecord row{peer.peer_id, addr, 100.0, last_seen, 0, 0, peer.threshold_days};
  auto upsert = [row = std::move(row), reached](core::QuotaDb& q) mutable {
    try {
      if (!reached) {
        // A time this row earned earlier (the peer reached us since) stays.
        for (const auto& p : q.list_peers()) {
          if (p.peer_id == row.peer_id) row.last_seen = p.last_seen;
        }
      } else {
        // The row an add made while the peer did not answer, under its
        // address for an id, gives way to the one under its own id.
        q.execute("DELETE FROM peers WHERE peer_id = ?1 AND addr = ?1", {row.addr});
      }
      q.upsert_peer(row);
    } catch (const std::exception&) {
      // dropped: the peer is in the live list; its row is written on the next add
    }
  };
  auto upserting = deps.databases.with_quota(std::move(upsert));
  co_await std::move(upserting);

  auto ex = co_await asio::this_coro::executor;
  auto task = notify_peer_added(deps, addr, deps.identity.peer_id, deps.p2p_port, own_threshold);
  asio::co_spawn(ex, std::move(task), asio::detached);
  co_return api::Response::text("Peer added");
}

namespace {

// A manifest job for a route: its result, or the manifest's failure as a 500.
template <class Job>
awaitable<std::invoke_result_t<Job, core::Manifest&>> on_manifest(const routes::Deps& deps, Job job) {
  try {
    auto running = deps.databases.with_manifest(std::move(job));
    co_return co_await std::move(running);
  } catch (const std::exception& e) {
    throw api::manifest_error_to_internal(e);
  }
}

}  // namespace

awaitable<api::Response> handle_peer_impact(const routes::Deps& deps, const core::api::AddrQuery& query) {
  api::validate_peer_addr(query.addr);
  auto reading = on_manifest(deps, [addr = query.addr](core::Manifest& m) { return m.list_files_on_peer(addr); });
  const core::PeerRemoveImpact impact = co_await std::move(reading);
  if (impact.total_shards == 0) {
    auto checking = is_listed_peer(deps, query.addr);
    if (!co_await std::move(checking)) throw not_a_peer(query.addr);
  }
  co_return api::json_response(impact);
}

awaitable<api::Response> handle_remove_peer(const routes::Deps& deps,
                                            const core::api::RemovePeerRequest& body) {
  const std::string addr = body.addr;
  api::validate_peer_addr(addr);
  // An address that is neither listed nor holds a shard of ours was never a
  // peer: saying it was removed would report a failure as success.
  auto checking = is_listed_peer(deps, addr);
  if (!co_await std::move(checking)) {
    auto counting = on_manifest(deps, [addr](core::Manifest& m) { return m.count_shards_on_peer(addr); });
    if (co_await std::move(counting) == 0) throw not_a_peer(addr);
  }
  deps.peers.remove(addr);

  // After a recovery, a newer copy of the manifest the peer keeps is given
  // up with it: the node goes on without it (and overwrites it should the
  // peer come back).
  auto marking = on_manifest(deps, [addr](core::Manifest& m) {
    core::forget_removed_peer(m.connection(), addr);
    return m.mark_peer_shards_lost(addr);
  });
  const uint64_t lost = co_await std::move(marking);
  // Counted as keeping nothing newer: it is sent this node's copy, should it
  // come back.
  if (deps.sync.replication.holds_newer(addr)) deps.sync.replication.peer_holds(addr, std::nullopt);

  auto forget = [addr](core::QuotaDb& q) {
    try {
      q.execute("DELETE FROM peers WHERE addr = ?1", {addr});
    } catch (const std::exception&) {
      // dropped: the live list no longer has the peer; its row goes on the next remove
    }
  };
  auto forgetting = deps.databases.with_quota(std::move(forget));
  co_await std::move(forgetting);

  auto ex = co_await asio::this_coro::executor;
  auto task = notify_peer_removed(deps, addr, deps.p2p_port);
  asio::co_spawn(ex, std::move(task), asio::detached);
  co_return api::Response::text("Peer " + addr + " removed. " + std::to_string(lost) +
                                " shards marked lost.");
}

}  // namespace morvane::daemon
