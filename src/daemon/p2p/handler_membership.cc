// Membership and routing requests: answered for anyone, since a node not yet
// listed must be able to introduce itself. Where an arm needs the sender's
// peer address it takes the connection's IP and the port the request
// announces, so no node can register an address other than its own IP.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>

#include "core/bytes.h"
#include "core/db/manifest.h"
#include "core/db/quota_db.h"
#include "core/env/clock.h"
#include "core/protocol/checks.h"
#include "daemon/kademlia/announcement.h"
#include "daemon/kademlia/routing_table.h"
#include "daemon/kademlia/value_store.h"
#include "daemon/logging/logging.h"
#include "daemon/p2p/handler_arms.h"

namespace morvane::daemon::p2p::arms {

namespace {

using namespace core::p2p;

std::shared_ptr<spdlog::logger> log() { return logger(kTargetP2p); }

// Runs a database job whose failure leaves the reply as it is. (Awaitables
// are named before co_await throughout: the g++ 12 note in runtime/blocking.h.)
template <class Job>
awaitable<void> ignoring_failure(awaitable<Job> job) {
  try {
    co_await std::move(job);
  } catch (const std::exception&) {
    // dropped: the request is answered as if the statement had run
  }
}

// A listed peer's second address, bounded as the live list is (both lists
// counted): one machine claiming a listed id from port after port gets no
// more room than one introducing itself.
PeerDirectory::AddOutcome add_second_address(PeerDirectory& peers, const std::string& addr,
                                             std::string_view ip) {
  const auto known = peers.senders();
  if (std::find(known.begin(), known.end(), addr) != known.end()) return PeerDirectory::AddOutcome::AlreadyListed;
  if (known.size() >= core::kPeerListLimit) return PeerDirectory::AddOutcome::Full;
  const auto on_host = std::count_if(known.begin(), known.end(),
                                     [&](const std::string& e) { return core::address_host_is(e, ip); });
  if (static_cast<size_t>(on_host) >= core::kPeerListPerHost) return PeerDirectory::AddOutcome::HostFull;
  peers.add_second_address(addr, core::kPeerListLimit);
  return PeerDirectory::AddOutcome::Added;
}

}  // namespace

awaitable<P2pMessage> ping(const Request& r, Ping m) {
  log()->debug("Ping from peer {} api_port {}", m.peer_id, m.api_port);
  const uint32_t threshold = r.deps->config.read([](const Config& c) { return c.gc.threshold_days; });
  co_return Pong{r.deps->peer_id, r.deps->p2p_port, threshold};
}

awaitable<P2pMessage> add_peer(const Request& r, AddPeer m) {
  if (auto refusal = core::check_add_peer(m)) co_return Error{std::string(*refusal)};
  const std::string addr = core::announced_address(r.remote_ip, m.p2p_port);
  // One peer is one address: an id recorded under another host keeps the
  // address it has (the one the owner added, which its shards are recorded
  // against), and the address it now speaks from is not listed beside it.
  auto recorded_of = [id = m.peer_id](core::QuotaDb& q) { return q.addr_for_peer_id(id); };
  std::optional<std::string> recorded;
  try {
    auto looking = r.deps->databases.with_quota(std::move(recorded_of));
    recorded = co_await std::move(looking);
  } catch (const std::exception&) {
    // dropped: the add goes on, and the upsert below checks again
  }
  // Its requests from a second address are still its own.
  const bool second = recorded && !core::address_host_is(*recorded, r.remote_ip);
  if (!second) {
    log()->info("Reciprocal add: registering peer {} (id: {:.16}, threshold: {}d)", addr, m.peer_id,
                m.threshold_days);
  }
  auto& peers = r.deps->peers;
  const auto outcome = second ? add_second_address(peers, addr, r.remote_ip)
                              : peers.add(addr, core::kPeerListLimit, core::kPeerListPerHost);
  switch (outcome) {
    case PeerDirectory::AddOutcome::Full:
      log()->warn("P2P: peer list full ({} peers), rejecting AddPeer from {}", core::kPeerListLimit, addr);
      co_return Error{std::string(core::kPeerListFull)};
    case PeerDirectory::AddOutcome::HostFull:
      log()->warn("P2P: peer list holds {} addresses of {}, rejecting AddPeer from {}",
                  core::kPeerListPerHost, r.remote_ip, addr);
      co_return Error{std::string(core::kPeerListHostFull)};
    case PeerDirectory::AddOutcome::AlreadyListed:
    case PeerDirectory::AddOutcome::Added:
      break;
  }
  if (second) {
    log()->info("Reciprocal add: peer {:.16} is listed as {}; {} taken as its second address", m.peer_id,
                *recorded, addr);
    co_return Ack{addr};
  }
  // A peer's row keeps its address and threshold when its id is claimed from
  // another IP than the recorded one: the id would otherwise move to whoever
  // names it, and with it the right to that owner's hosted data.
  core::PeerRecord row{m.peer_id, addr, 100.0, core::env::unix_seconds(r.deps->env), 0, 0,
                       core::recorded_threshold_days(m.threshold_days)};
  auto upsert = [row = std::move(row), ip = r.remote_ip](core::QuotaDb& q) {
    const auto recorded = q.addr_for_peer_id(row.peer_id);
    if (recorded && !core::address_host_is(*recorded, ip)) return false;
    q.upsert_peer(row);
    return true;
  };
  auto upserting = ignoring_failure(r.deps->databases.with_quota(std::move(upsert)));
  co_await std::move(upserting);
  co_return Ack{addr};
}

awaitable<P2pMessage> remove_peer(const Request& r, RemovePeer m) {
  const std::string addr = core::announced_address(r.remote_ip, m.p2p_port);
  log()->info("Reciprocal remove: unregistering peer {}", addr);
  r.deps->peers.remove(addr);
  auto mark_lost = [addr](core::Manifest& mf) { return mf.mark_peer_shards_lost(addr); };
  try {
    auto marking = r.deps->databases.with_manifest(std::move(mark_lost));
    const uint64_t lost = co_await std::move(marking);
    if (lost > 0) log()->warn("Peer {} removed us — {} of their shards marked lost", addr, lost);
  } catch (const std::exception&) {
    // dropped: the removal is answered all the same
  }
  auto forget = [addr](core::QuotaDb& q) {
    return q.execute("DELETE FROM peers WHERE addr = ?1", {addr});
  };
  auto forgetting = ignoring_failure(r.deps->databases.with_quota(std::move(forget)));
  co_await std::move(forgetting);
  co_return Ack{addr};
}

awaitable<P2pMessage> membership_check(const Request& r, MembershipCheck m) {
  const std::string addr = core::announced_address(r.remote_ip, m.p2p_port);
  const auto senders = r.deps->peers.senders();
  const bool admitted = std::find(senders.begin(), senders.end(), addr) != senders.end();
  log()->debug("MembershipCheck from {} → admitted={}", addr, admitted);
  // A listed peer asking is alive: its check is the heartbeat of the owner
  // whose shards this node hosts.
  if (admitted) {
    auto touch = [addr, now = core::env::unix_seconds(r.deps->env)](core::QuotaDb& q) {
      return q.set_last_seen(addr, now);
    };
    auto touching = ignoring_failure(r.deps->databases.with_quota(std::move(touch)));
    co_await std::move(touching);
  }
  co_return MembershipResult{admitted};
}

awaitable<P2pMessage> find_node(const Request& r, FindNode m) {
  auto& routing = r.deps->routing.get();
  if (const auto requester = kademlia::parse_node_id(m.requester_id)) {
    routing.insert(*requester, core::announced_address(r.remote_ip, m.requester_port));
  }
  FindNodeResponse answer;
  if (const auto target = kademlia::parse_node_id(m.target_id)) {
    for (const auto& e : routing.closest_peers(*target, core::kFindNodeMaxPeers)) {
      answer.peers.emplace_back(core::to_hex(e.id), e.addr);
    }
  }
  co_return answer;
}

awaitable<P2pMessage> put_value(const Request& r, PutValue m) {
  auto checked = core::check_put_value(m, core::env::unix_seconds(r.deps->env));
  if (!checked.ok()) co_return Error{std::move(checked.failure)};
  const auto& accepted = *checked;
  // Only the announced node may store its announcement.
  if (!kademlia::announcement_names_sender(accepted.announcement, r.remote_ip)) {
    co_return Error{std::string(kademlia::kAnnouncementNotFromSender)};
  }
  const uint64_t ttl = accepted.ttl_secs;
  // Each sending address holds only a share of the store.
  if (auto stored = r.deps->values.get().store(m.key, std::move(m.value), ttl, r.remote_ip); !stored.ok()) {
    co_return Error{std::move(stored.failure)};
  }
  co_return Ack{m.key};
}

awaitable<P2pMessage> get_value(const Request& r, GetValue m) {
  if (auto value = r.deps->values.get().get(m.key)) co_return ValueFound{m.key, std::move(*value)};
  co_return ValueNotFound{m.key};
}

}  // namespace morvane::daemon::p2p::arms
