// An in-process simulated network, so multi-node scenarios (relays,
// circuits, hung peers, partitions) run fast in one test process.
//
// Each simulated host has an IP address text and gets its own Transport
// (host()); its listeners bind "ip:port" (or "0.0.0.0:port" / port 0 for an
// ephemeral one) and other hosts connect to that text. Host names resolve
// through add_name(). Every random choice (latency, connect failures, drops)
// comes from one generator seeded from Options::seed, so a scenario driven
// from one thread plays out the same way each run.
//
// What it models:
//   latency       each connect takes a latency drawn between min_latency
//                 and max_latency, and so does each direction of a
//                 connection for all of its bytes: when a scenario replays,
//                 its timing does not hang on how a message was cut into
//                 writes (which can depend on the bytes themselves)
//   loss          connect_failure_rate: a connect fails at once with
//                 "Connection reset by peer"; drop_rate: a write breaks the
//                 connection (both ends see ConnectionReset)
//   closed ports  a known host without a listener on the port refuses:
//                 "Connection refused"
//   silent hosts  unknown addresses and blackhole()d hosts drop the
//                 handshake: a connect waits for silent_connect_timeout and
//                 fails with "Connection timed out" (unless its bound ends it
//                 first)
//   hung peers    listen_hung(): accepts connections and never reads or
//                 answers; writes block once `window` bytes are unread
//   local faults  starve_local_ports(ip): the host's own connects fail
//   partitions    partition(a, b): connects between the two hang as for a
//                 silent host; bytes in flight wait until heal()
//
// The simulation is single-threaded: drive it from one io_context run by one
// thread. Its time is the clock it is given: with a simulated one
// (testing/sim_time.h) latencies and time bounds cost no real time and a
// run replays from its seed; with the real one keep the PeerTimings small.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include "daemon/p2p/transport.h"

namespace morvane::daemon::p2p {

class SimNetwork {
 public:
  struct Options {
    uint64_t seed = 1;
    Duration min_latency = Duration::zero();
    Duration max_latency = Duration::zero();
    double connect_failure_rate = 0.0;
    double drop_rate = 0.0;
    Duration silent_connect_timeout = std::chrono::seconds(3);
    // Unread bytes a direction holds before writes wait.
    size_t window = 4u << 20;
  };

  SimNetwork(asio::any_io_executor ex, Clock& clock, Options options);
  SimNetwork(asio::any_io_executor ex, Clock& clock) : SimNetwork(std::move(ex), clock, Options{}) {}
  ~SimNetwork();
  SimNetwork(const SimNetwork&) = delete;
  SimNetwork& operator=(const SimNetwork&) = delete;

  // The transport of the host with this IP text (created on first use).
  std::shared_ptr<Transport> host(const std::string& ip);
  // A name that resolves to `ip`.
  void add_name(const std::string& name, const std::string& ip);

  // `ip` accepts no handshakes at all (as if it were switched off).
  void blackhole(const std::string& ip, bool on = true);
  // Every connect `ip` makes fails at once on its own side ("Cannot assign
  // requested address", LocalResource), as when its local ports run out.
  void starve_local_ports(const std::string& ip, bool on = true);
  // A listener at "ip:port" that accepts and never answers.
  void listen_hung(const std::string& addr);
  void partition(const std::string& ip_a, const std::string& ip_b);
  void heal(const std::string& ip_a, const std::string& ip_b);
  void heal_all();
  // Breaks every open connection of `ip` (both ends see ConnectionReset).
  void reset_connections(const std::string& ip);

  // Connections opened so far, and those a hung listener took.
  size_t connects() const;
  size_t hung_connections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace morvane::daemon::p2p
