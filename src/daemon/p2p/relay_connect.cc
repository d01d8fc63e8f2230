/*
 * Opens a stream to a peer by trying a direct connection, then a relay request to each candidate,
 * then a circuit request to each. The first success ends the search, and its stream goes to the
 * caller still open. A failed candidate leaves only a debug line and a null stream, which moves
 * the search on to the next one.
 */
#include "daemon/p2p/relay_connect.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "daemon/logging/logging.h"
#include "daemon/p2p/frame.h"

namespace morvane::daemon::p2p {
namespace {

using core::Result;
using HandshakeReader = Result<core::Done> (*)(const core::P2pMessage&);

// One indirect attempt: connect to the candidate, send the handshake, read
// its answer. The stream when the candidate accepted, else nothing (the
// attempt's text only reaches the debug log).
awaitable<StreamPtr> try_candidate(const Network& net, const std::string& candidate,
                                   const core::P2pMessage& handshake, HandshakeReader read_reply,
                                   const char* connect_timeout_text) {
  const PeerTimings& t = net.timings();
  // Declared outside the try so that a stream whose handshake failed can still be closed at the
  // end; it stays null when the connect itself failed.
  StreamPtr stream;
  std::string failure;
  try {
    try {
      stream = co_await net.transport().connect(candidate, t.connect);
    } catch (const IoError& e) {
      // Only a timeout gets the caller's text, which tells the relay pass from the circuit pass;
      // the outer handler catches both this and the rethrown error.
      if (e.kind() != IoErrorKind::TimedOut) throw;
      throw IoError::timed_out(connect_timeout_text);
    }
    co_await write_message(*stream, handshake, &t);
    auto outcome = read_reply(co_await read_message(*stream, handshake_read(t)));
    if (outcome.ok()) co_return stream;
    failure = std::move(outcome.failure);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  logger(kTargetP2p)->debug("{} via {} failed: {}", core::p2p_variant_name(handshake), candidate,
                            failure);
  if (stream) stream->close();
  co_return nullptr;
}

}  // namespace

std::string cannot_reach_any_text(const std::string& target_addr) {
  return fmt::format("Cannot reach {} directly or via any relay", target_addr);
}

// The result holds either a stream or a failure text. `local_failure` may be null and is only ever
// set to true, so the caller must initialise it.
awaitable<Result<StreamPtr>> connect_peer_via_relay(
    const Network& net, const std::string& target_addr, const std::string& target_peer_id,
    const std::string& own_peer_id, const std::vector<std::string>& relay_candidates,
    bool* local_failure) {
  Result<StreamPtr> result;
  try {
    result.value = co_await net.transport().connect(target_addr, net.timings().connect);
    co_return result;
  } catch (const IoError& e) {
    // A shortage on this machine ends the search at once, since each relay attempt would need a
    // new connection from here too.
    if (e.kind() == IoErrorKind::LocalResource) {
      if (local_failure) *local_failure = true;
      result.failure = fmt::format("Connect to {}: {}", target_addr, e.what());
      co_return result;
    }
    // dropped: the relays are tried next
  } catch (const std::exception&) {
    // dropped: the relays are tried next
  }

  // Reached only after the handlers have been left, because C++ does not allow co_await inside a
  // catch block.
  const core::P2pMessage relay_request = core::p2p::RelayRequest{target_peer_id, target_addr};
  for (const auto& candidate : relay_candidates) {
    // The direct attempt already covered this address; the comparison is by text, so another
    // spelling of it is still tried.
    if (candidate == target_addr) continue;
    StreamPtr s = co_await try_candidate(net, candidate, relay_request, &core::read_relay_reply,
                                         "relay connect timeout");
    if (s) {
      logger(kTargetP2p)->info("Connected to {} via relay {}", target_addr, candidate);
      result.value = std::move(s);
      co_return result;
    }
  }

  // A circuit request names its target by peer id alone, so without an id there is nothing to ask
  // for.
  if (!target_peer_id.empty()) {
    const core::P2pMessage circuit_request = core::p2p::CircuitConnect{target_peer_id, own_peer_id};
    // With candidates A and B the order is relay A, relay B, circuit A, circuit B, each over a
    // fresh connection.
    for (const auto& candidate : relay_candidates) {
      if (candidate == target_addr) continue;
      StreamPtr s = co_await try_candidate(net, candidate, circuit_request,
                                           &core::read_circuit_connect_reply,
                                           "circuit relay connect timeout");
      if (s) {
        logger(kTargetP2p)->info("Connected to peer {:.16} via circuit relay {}", target_peer_id,
                                 candidate);
        result.value = std::move(s);
        co_return result;
      }
    }
  }
  result.failure = cannot_reach_any_text(target_addr);
  co_return result;
}

}  // namespace morvane::daemon::p2p
