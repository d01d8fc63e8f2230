// Every duration of the peer networking in one place, so tests run days of
// background work in seconds. The defaults are the daemon's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace morvane::daemon::p2p {

using namespace std::chrono_literals;

struct PeerTimings {
  using Duration = std::chrono::steady_clock::duration;

  // Connect bound of the relay road (direct attempt, each relay and circuit
  // relay), shard transfers, announcements and GetValue.
  Duration connect = 5s;
  // Connect bound of a circuit registration at a relay.
  Duration registration_connect = 10s;
  // Plain direct connects (AddPeer, DeleteShard, Ping, ...): none of their
  // own, so only the system's connect time-out bounds a silent host.
  std::optional<Duration> direct_connect;
  // Reply read of the relay and circuit handshakes.
  Duration handshake_reply = 10s;
  // Reply read of a request, and a request's write: this much plus
  // `per_mib` for every started MiB of the frame.
  Duration reply_base = 30s;
  Duration per_mib = 1s;
  // The serving side: an incoming connection idle this long is closed; a
  // frame being read must arrive within reply_base + per_mib per MiB.
  Duration connection_idle = 120s;
  // How long a connection kept for the next shard exchange with a peer
  // waits for it: well under connection_idle, the peers' own bound.
  Duration pooled_idle = 15s;
  // How long a registered circuit waits to be joined.
  Duration circuit_wait = 240s;
  // Between two circuit registration rounds.
  Duration registration_retry = 30s;
  // The relay side: how long a peer id stays held for the IP that last
  // registered it after that registration ended, so nobody else takes the
  // id while its node waits for its next round.
  Duration registration_hold = 90s;
  // How long a registered connection waits for a circuit before the node
  // registers again: a little over the relay's own circuit_wait, so a relay
  // that died without closing, or a NAT that dropped the flow, costs one
  // round and not the registration for good.
  Duration registration_wait = 270s;
  // Value-store expiry sweep.
  Duration dht_sweep = 60s;
  // Node announcement: the first round, then between rounds.
  Duration announce_first = 10s;
  Duration announce_every = 300s;
  // Accept loop back-off on errors (doubling from min to max).
  Duration accept_backoff_min = 100ms;
  Duration accept_backoff_max = 1s;

  // reply_base + per_mib for every started MiB of `bytes`.
  Duration transfer_bound(uint64_t bytes) const {
    const uint64_t mib = (bytes + (1u << 20) - 1) >> 20;
    return reply_base + per_mib * static_cast<int64_t>(mib);
  }
};

}  // namespace morvane::daemon::p2p
