/*
 * Joins the node to the Kademlia layer and keeps its addresses published there. bootstrap_kademlia
 * takes the known peers as seeds, asks them one after another and puts the pairs that pass the
 * address and id checks into the routing table. announce_self loops over announce_round, which
 * stores the node's announcement locally and then pushes it to the closest nodes of that same
 * table. The two tasks meet only in the routing table, so a round that finds it empty just stores
 * locally and a later one tries again.
 */
#include "daemon/p2p/bootstrap.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>

#include "core/env/clock.h"
#include "core/protocol/checks.h"
#include "core/protocol/codec.h"
#include "daemon/discovery/discovery.h"
#include "daemon/discovery/local_address.h"
#include "daemon/kademlia/routing_table.h"
#include "daemon/kademlia/value_store.h"
#include "daemon/logging/logging.h"
#include "daemon/p2p/relay_server.h"
#include "daemon/p2p/requests.h"

namespace morvane::daemon::p2p {

namespace {

namespace msg = core::p2p;

std::shared_ptr<spdlog::logger> log() { return logger(kTargetP2p); }

// One seed's answer, or the failure text of the query.
awaitable<Result<core::P2pMessage>> ask_seed(const Network& net, const std::string& seed,
                                             const core::P2pMessage& request) {
  StreamPtr stream;
  try {
    // A connect that throws becomes a failed Result here, so that bootstrap_from can log it and go
    // on to the next seed.
    stream = co_await net.transport().connect(seed, net.timings().direct_connect);
  } catch (const std::exception& e) {
    co_return core::failure<core::P2pMessage>(fmt::format("Connect {}: {}", seed, e.what()));
  }
  auto reply = co_await exchange_on(net, *stream, request);
  stream->close();
  co_return reply;
}

// Writes one PutValue and closes without reading the answer; failures are
// nobody's concern.
awaitable<void> send_announcement(TaskDeps deps, std::string addr, std::string key, core::Bytes value) {
  // The coroutine runs detached, so it takes its arguments by value: its own copy of `deps` keeps
  // the network usable after announce_round has returned.
  const auto& net = deps.network.get();
  const core::P2pMessage put = msg::PutValue{std::move(key), std::move(value), core::kAnnouncementTtlSecs};
  auto sent = send_without_reply(net, addr, put, net.timings().connect);
  co_await std::move(sent);
}

}  // namespace

namespace {

std::optional<asio::ip::address> ip_of(std::string_view host) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

}  // namespace

bool listens_on_loopback(std::string_view listen_addr) {
  const auto hp = split_host_port(listen_addr);
  // Text without a host and port, or with a host name in place of an IP address, counts as not on
  // loopback.
  const auto ip = hp ? ip_of(hp->host) : std::nullopt;
  return ip && ip->is_loopback();
}

bool seed_answer_addr_usable(std::string_view addr, bool own_on_loopback) {
  const auto hp = split_host_port(addr);
  if (!hp || hp->port == 0) return false;
  const auto ip = ip_of(hp->host);
  if (!ip) return false;  // honest nodes hold IP addresses only
  if (ip->is_loopback()) return own_on_loopback;
  // Passes the unfolded address, not the text received, so a mapped IPv4 address meets the IPv4
  // rules. Loopback has been settled above and does not get this far.
  return relayable_ip(ip->to_string());
}

awaitable<void> bootstrap_from(const Network& net, kademlia::RoutingTable& routing,
                               std::string own_peer_id, uint16_t own_port,
                               std::vector<std::string> seeds, bool own_on_loopback) {
  if (seeds.empty()) co_return;
  log()->info("Kademlia: bootstrapping from {} seed(s)", seeds.size());
  // The own id goes in twice, as the sender and as the id whose neighbours are wanted.
  const core::P2pMessage request = msg::FindNode{own_peer_id, own_port, own_peer_id};
  for (const auto& seed : seeds) {
    auto reply = co_await ask_seed(net, seed, request);
    if (!reply.ok()) {
      log()->warn("Kademlia: bootstrap query to {} failed: {}", seed, reply.failure);
      continue;
    }
    const auto* answer = std::get_if<msg::FindNodeResponse>(&*reply.value);
    if (!answer) {
      log()->warn("Kademlia: unexpected response from {}", seed);
      continue;
    }
    // An honest node answers with at most kFindNodeMaxPeers nodes.
    std::vector<std::pair<kademlia::NodeId, std::string>> found;
    for (const auto& [id_text, addr] : answer->peers) {
      // The limit counts accepted pairs, so entries dropped for a bad address or id do not use it
      // up.
      if (found.size() == core::kFindNodeMaxPeers) break;
      if (!seed_answer_addr_usable(addr, own_on_loopback)) continue;
      if (auto id = kademlia::parse_node_id(id_text)) found.emplace_back(*id, addr);
    }
    routing.insert_all(found);
    // Counts the pairs handed to the table, which may be more than it keeps: the node's own id is
    // counted here but not stored.
    log()->info("Kademlia: {} peer(s) discovered via {}", found.size(), seed);
  }
}

std::vector<std::string> announced_addrs(const std::string& local_ip, uint16_t p2p_port,
                                         const std::optional<std::string>& external_addr) {
  std::vector<std::string> addrs;
  if (!local_ip.empty()) addrs.push_back(join_host_port(local_ip, p2p_port));
  if (external_addr) {
    if (auto external = split_host_port(*external_addr)) {
      std::string reachable = join_host_port(external->host, p2p_port);
      if (addrs.empty() || addrs.front() != reachable) addrs.push_back(std::move(reachable));
    }
  }
  return addrs;
}

awaitable<size_t> announce_round(TaskDeps deps, const LocalIpProbe& local_ip) {
  core::NodeAnnouncement a;
  a.peer_id = deps.peer_id;
  a.addrs = announced_addrs(local_ip(), deps.p2p_port, deps.discovery.get().external_addr());
  // The lambda returns the list by value, so nothing refers into the config once read has
  // returned.
  a.circuit_relays = deps.config.read([](const Config& c) { return c.relay.circuit_addrs; });
  a.timestamp = core::env::unix_seconds(deps.env);
  core::Bytes json;
  json.reserve(128);
  try {
    core::serialize_node_announcement(a, json);
  } catch (const std::exception& e) {
    log()->warn("announce_self: serialization failed: {}", e.what());
    co_return 0;
  }
  // Stored before any peer is looked up, so the announcement is kept even when nobody can be told.
  // Each round stores it anew with the full lifetime; the interval between rounds must stay below
  // that lifetime or the entry lapses.
  deps.values.get().store(a.peer_id, json, core::kAnnouncementTtlSecs);

  std::vector<std::string> chosen;
  // An own id that does not parse has no distance to other nodes, so `chosen` stays empty and the
  // round ends as it does with an empty table.
  if (auto own = kademlia::parse_node_id(a.peer_id)) {
    for (auto& e : deps.routing.get().closest_peers(*own, core::kAnnounceFanout)) {
      chosen.push_back(std::move(e.addr));
    }
  }
  if (chosen.empty()) {
    log()->debug("announce_self: routing table empty, skipping network announce");
    co_return 0;
  }
  const auto ex = co_await asio::this_coro::executor;
  for (auto& addr : chosen) {
    // Each push gets its own copy of `deps` and of the bytes. Moving the strings out leaves the
    // length of `chosen` unchanged, so the count below still holds.
    asio::co_spawn(ex, send_announcement(deps, std::move(addr), a.peer_id, json), asio::detached);
  }
  log()->info("announce_self: announced to {} peers", chosen.size());
  co_return chosen.size();
}

awaitable<void> run_announcements(TaskDeps deps, LocalIpProbe local_ip) {
  // The timings are copied once, before the first wait, and serve for the whole loop.
  const auto timings = deps.network.get().timings();
  Clock& clock = deps.runtime.clock;
  co_await clock.sleep_for(timings.announce_first);
  for (;;) {
    co_await announce_round(deps, local_ip);
    co_await clock.sleep_for(timings.announce_every);
  }
}

}  // namespace morvane::daemon::p2p

namespace morvane::daemon {

awaitable<void> bootstrap_kademlia(p2p::TaskDeps deps, std::string p2p_addr) {
  // The list is taken once at the start; peers learned while the seeds are being asked are not
  // queried.
  auto seeds = deps.peers.list();
  co_await p2p::bootstrap_from(deps.network.get(), deps.routing.get(), deps.peer_id, deps.p2p_port,
                               std::move(seeds), p2p::listens_on_loopback(p2p_addr));
}

awaitable<void> announce_self(p2p::TaskDeps deps) {
  co_await p2p::run_announcements(std::move(deps), &discovery::probe_local_ip);
}

}  // namespace morvane::daemon
