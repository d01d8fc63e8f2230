// The peer network service: the transport that peer connections go through
// and the durations that bound them. The Node installs one into AppState
// (TCP in the daemon); tests build one over a simulated network.
#pragma once

#include <memory>
#include <utility>

#include "daemon/p2p/timing.h"
#include "daemon/p2p/transport.h"

namespace morvane::daemon::p2p {

class Network {
 public:
  explicit Network(std::shared_ptr<Transport> transport, PeerTimings timings = {})
      : transport_(std::move(transport)), timings_(timings) {}

  Transport& transport() const { return *transport_; }
  const PeerTimings& timings() const { return timings_; }

 private:
  std::shared_ptr<Transport> transport_;
  PeerTimings timings_;
};

}  // namespace morvane::daemon::p2p
