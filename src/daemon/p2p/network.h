// The peer network service: the transport that peer connections go through
// and the durations that bound them. The Node installs one into AppState
// (TCP in the daemon); tests build one over a simulated network.
#pragma once

#include <memory>
#include <utility>

#include "daemon/p2p/connection_pool.h"
#include "daemon/p2p/timing.h"
#include "daemon/p2p/transport.h"

namespace morvane::daemon::p2p {

class Network {
 public:
  explicit Network(std::shared_ptr<Transport> transport, PeerTimings timings = {})
      : transport_(std::move(transport)),
        timings_(timings),
        pool_(std::make_unique<ConnectionPool>(transport_->clock(), timings_.pooled_idle)) {}

  Transport& transport() const { return *transport_; }
  const PeerTimings& timings() const { return timings_; }
  // The connections shard exchanges keep open between requests.
  ConnectionPool& pool() const { return *pool_; }

 private:
  std::shared_ptr<Transport> transport_;
  PeerTimings timings_;
  std::unique_ptr<ConnectionPool> pool_;
};

}  // namespace morvane::daemon::p2p
