/*
 * Decides whether a peer connection may become a relay bridge or a circuit, and carries it out.
 * The serving coroutines first work out a refusal text; if there is one they answer with it and
 * close, otherwise they accept and go on. A relay request is bridged by the coroutine that
 * received it. A circuit takes two: serve_circuit_register waits on its registration's receiver,
 * serve_circuit_connect takes that entry and sends it the requester's stream together with a slot,
 * and the registering coroutine then runs the bridge. Both kinds of bridge draw slots from the
 * same count in Circuits.
 */
#include "daemon/p2p/relay_server.h"

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "core/protocol/checks.h"
#include "core/protocol/json_reader.h"
#include "daemon/logging/logging.h"
#include "daemon/p2p/bridge.h"
#include "daemon/p2p/circuits.h"
#include "daemon/p2p/frame.h"
#include "daemon/p2p/network.h"

namespace morvane::daemon::p2p {
namespace {

namespace msg = core::p2p;
using core::P2pMessage;

struct RelaySettings {
  bool relay_enabled = true;
  bool circuit_enabled = false;
  size_t limit = 0;
};

// Copies the values out in one read, so a request is judged by the same settings from start to end
// even if the configuration changes while it is suspended.
RelaySettings relay_settings(const ServeDeps& deps) {
  return deps.config.read([](const Config& c) {
    return RelaySettings{c.relay.enabled, c.relay.circuit_enabled, c.relay.max_connections};
  });
}

std::string socket_text(const Stream& s) {
  std::string text = s.remote_address();
  return text.empty() ? "?" : text;
}

// Answers on a connection that ends right after; a failed write changes
// nothing then.
awaitable<void> answer(Stream& stream, P2pMessage m, const PeerTimings& t) {
  try {
    co_await write_message(stream, m, &t);
  } catch (const std::exception&) {
    // the connection ends either way
  }
}

// A refusal ends the connection.
awaitable<void> refuse_and_close(StreamPtr stream, P2pMessage m, const PeerTimings& t) {
  // The answer has to be written before the close, and answer() swallows a write error, so the
  // close is still reached.
  co_await answer(*stream, std::move(m), t);
  stream->close();
}

bool relayable_v4(const asio::ip::address_v4& a) {
  const auto b = a.to_bytes();
  return !(b[0] == 0 || a.is_loopback() || (b[0] == 169 && b[1] == 254) || a.is_multicast());
}

}  // namespace

std::string loggable_peer_id(std::string_view id) {
  // Cutting comes before escaping, so no escape sequence is split; the result can be longer than
  // 16 characters, since a control character grows when escaped.
  return core::json::escape_quoted(fmt::format("{:.16}", id));
}

bool relayable_ip(std::string_view ip) {
  boost::system::error_code ec;
  const auto a = asio::ip::make_address(std::string(ip), ec);
  if (ec) return true;  // a name: judged by what it connects to
  if (a.is_v4()) return relayable_v4(a.to_v4());
  const auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return relayable_v4(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  return !(v6.is_loopback() || v6.is_unspecified() || v6.is_link_local() || v6.is_multicast());
}

namespace {

// Why a RelayRequest is refused before any slot or connection is taken, in
// order of precedence; empty when it may go on.
std::string relay_refusal(const std::string& target, bool requester_known, const RelaySettings& settings,
                          const ServeDeps& deps) {
  if (!settings.relay_enabled) return std::string(core::kRelayDisabled);
  if (!requester_known) return std::string(kRequesterUnknown);
  const auto peers = deps.peers.list();
  // The comparison is byte for byte, so a trailing space or another letter case makes a listed
  // target unknown.
  if (std::find(peers.begin(), peers.end(), target) == peers.end())
    return std::string(core::kRelayTargetUnknown);
  const auto host = split_host_port(target);
  if (host && !relayable_ip(host->host)) return std::string(kTargetNotRelayable);
  return {};
}

}  // namespace

// In the coroutines below a message is always named before it is written,
// never built inside the co_await expression (the g++ 12 note in
// runtime/blocking.h).

awaitable<void> serve_relay_request(StreamPtr stream, msg::RelayRequest request, bool requester_known,
                                    ServeDepsPtr deps) {
  const PeerTimings& t = deps->network.get().timings();
  const RelaySettings settings = relay_settings(*deps);
  // Refers into request, a by-value parameter kept in the coroutine frame, so it stays valid
  // across the suspensions below.
  const std::string& target = request.target_addr;

  std::string refusal = relay_refusal(target, requester_known, settings, *deps);
  // Held until the coroutine ends, so it covers both the onward connect and the whole bridge, and
  // goes back on an early return as well.
  std::optional<RelaySlot> slot;
  if (refusal.empty()) {
    // Taken before connecting, so requests still waiting for their target count towards the limit
    // too.
    slot = deps->circuits.get().take_relay_slot(settings.limit);
    if (!slot) refusal = core::kRelayAtCapacity;
  }
  StreamPtr onward;
  if (refusal.empty()) {
    try {
      onward = co_await deps->network.get().transport().connect(target, t.connect);
    } catch (const std::exception&) {
      refusal = core::cannot_reach_text(target);
    }
  }
  // A host name may stand for an address of this machine: judge where it led.
  if (onward && !relayable_ip(onward->remote_ip())) {
    onward->close();
    refusal = kTargetNotRelayable;
  }
  if (!refusal.empty()) {
    P2pMessage reply = msg::RelayRejected{std::move(refusal)};
    co_await refuse_and_close(stream, std::move(reply), t);
    co_return;
  }

  logger(kTargetP2p)->info("Relay: bridging {} → {}", socket_text(*stream), target);
  const P2pMessage accepted = msg::RelayAccepted{};
  co_await answer(*stream, accepted, t);  // bridging starts either way
  co_await bridge_relay(stream, onward, t.connection_idle);
}

awaitable<void> serve_circuit_register(StreamPtr stream, std::string remote_addr,
                                       msg::CircuitRegister request, bool requester_known,
                                       ServeDepsPtr deps) {
  const PeerTimings& t = deps->network.get().timings();
  const RelaySettings settings = relay_settings(*deps);
  Circuits& circuits = deps->circuits.get();
  const std::string& peer_id = request.peer_id;
  const auto ex = co_await asio::this_coro::executor;
  auto log = logger(kTargetP2p);

  std::string_view refusal;
  std::optional<Registration> registration;
  if (!settings.circuit_enabled) {
    refusal = core::kCircuitRelayDisabled;
  } else if (!core::is_valid_peer_id(peer_id)) {
    // A peer_id that fails this check never reaches the log lines below, which print it without
    // the escaping given to the requester's claimed id.
    refusal = core::kInvalidPeerIdFormat;
  } else {
    const auto hp = split_host_port(remote_addr);
    Registrant who{remote_addr, hp ? hp->host : std::string(), requester_known};
    auto outcome = circuits.add(peer_id, std::move(who), settings.limit, t.registration_hold, ex);
    registration = std::move(outcome.registration);
    // A new enumerator needs a case here: without one the refusal stays empty and the coroutine
    // goes on as if registered, dereferencing registration.
    switch (outcome.refusal) {
      case RegisterOutcome::Refusal::None: break;
      case RegisterOutcome::Refusal::AtCapacity: refusal = core::kRelayAtCapacity; break;
      case RegisterOutcome::Refusal::IdHeldElsewhere: refusal = kCircuitIdHeldElsewhere; break;
      case RegisterOutcome::Refusal::AddressShareFull: refusal = kCircuitAddressShareFull; break;
    }
    if (outcome.displaced) {
      log->info("Circuit: registration for {:.16} gave way to a listed peer", *outcome.displaced);
    }
  }
  if (!refusal.empty()) {
    P2pMessage reply = msg::CircuitRejected{std::string(refusal)};
    co_await refuse_and_close(stream, std::move(reply), t);
    co_return;
  }
  log->info("Circuit: {:.16} registered ({})", peer_id, remote_addr);

  try {
    const P2pMessage registered = msg::CircuitRegistered{};
    co_await write_message(*stream, registered, &t);
  } catch (const std::exception&) {
    // The generation limits the removal to this registration; a newer one under the same id stays
    // in place.
    circuits.remove(peer_id, registration->generation);
    co_return;
  }

  // The registered connection is not read while it waits.
  auto handover = co_await registration->receiver.receive(t.circuit_wait);
  // Empty once circuit_wait has passed, or sooner if the entry with the sending end is dropped, as
  // when a newer registration replaces it or serve_circuit_connect cannot write its acceptance.
  if (!handover) {
    circuits.remove(peer_id, registration->generation);
    log->debug("Circuit: registration for {:.16} expired", peer_id);
    stream->close();
    co_return;
  }

  log->info("Circuit: bridging {} ({}) ↔ {:.16} ({})", loggable_peer_id(handover->from_peer_id),
            socket_text(*handover->stream), peer_id, remote_addr);
  try {
    // Written before the bridge starts, so the parked side learns who joined it before the
    // requester's first bytes arrive.
    const P2pMessage connected = msg::CircuitConnected{handover->from_peer_id};
    co_await write_message(*stream, connected, &t);
  } catch (const std::exception&) {
    stream->close();
    handover->stream->close();
    co_return;  // the slot goes back with the hand-over
  }
  co_await bridge_relay(stream, handover->stream, t.connection_idle);
  // Gives the slot back before the closing line is logged rather than when handover is destroyed.
  handover->slot.release();
  log->info("Circuit: bridge {} ↔ {:.16} closed", loggable_peer_id(handover->from_peer_id), peer_id);
}

awaitable<void> serve_circuit_connect(StreamPtr stream, std::string remote_addr,
                                      msg::CircuitConnect request, bool requester_known,
                                      ServeDepsPtr deps) {
  const PeerTimings& t = deps->network.get().timings();
  const RelaySettings settings = relay_settings(*deps);
  Circuits& circuits = deps->circuits.get();

  std::string_view refusal;
  std::optional<CircuitEntry> entry;
  std::optional<RelaySlot> slot;
  // The order matters because the later conditions have effects: take() removes the entry from the
  // registry and take_relay_slot() raises the count. Neither may happen for a request that the
  // plain checks refuse.
  if (!settings.circuit_enabled) {
    refusal = core::kCircuitRelayDisabled;
  } else if (!requester_known) {
    refusal = kRequesterUnknown;
  } else if (!(entry = circuits.take(request.target_peer_id))) {
    refusal = core::kCircuitTargetNotRegistered;
  } else if (!(slot = circuits.take_relay_slot(settings.limit))) {
    // The entry has already left the registry, so it must go back, or a full relay would cost the
    // target its registration.
    circuits.put_back(request.target_peer_id, std::move(*entry));
    refusal = core::kRelayAtCapacity;
  }
  if (!refusal.empty()) {
    P2pMessage reply = msg::CircuitRejected{std::string(refusal)};
    co_await refuse_and_close(stream, std::move(reply), t);
    co_return;
  }

  // The acceptance must go out before the hand-over: after send() the registering coroutine
  // bridges this stream, and the target's bytes could otherwise come first.
  try {
    const P2pMessage accepted = msg::CircuitAccepted{};
    co_await write_message(*stream, accepted, &t);
  } catch (const std::exception&) {
    stream->close();
    co_return;  // dropping the entry closes the registration's wait
  }
  logger(kTargetP2p)->info("Circuit: {} ({}) → {:.16} ({})", loggable_peer_id(request.from_peer_id),
                           remote_addr, request.target_peer_id, entry->addr);
  // The slot travels with the stream, so the coroutine that runs the bridge holds it. If the
  // receiver is gone, send() returns the Handover, and the slot is freed with it.
  auto unsent = entry->sender.send(Handover{stream, request.from_peer_id, std::move(*slot)});
  if (unsent) unsent->stream->close();  // the registered side is gone
}

}  // namespace morvane::daemon::p2p
