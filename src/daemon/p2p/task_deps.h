// The node's services the peer networking's own tasks use (bootstrap,
// announcements, circuit registration, value expiry), handed over by the
// Node. A copy keeps them alive for as long as it is held.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/env/env.h"
#include "daemon/node/services.h"
#include "daemon/runtime/runtime.h"

namespace morvane::daemon {
namespace kademlia {
class RoutingTable;
class ValueStore;
}  // namespace kademlia
namespace discovery {
class Discovery;
}
}  // namespace morvane::daemon

namespace morvane::daemon::p2p {

class Network;

struct TaskDeps {
  std::string peer_id;
  uint16_t p2p_port = 0;
  core::env::Env& env;
  ConfigStore& config;
  PeerDirectory& peers;
  const ServiceSlot<Network>& network;
  const ServiceSlot<kademlia::RoutingTable>& routing;
  const ServiceSlot<kademlia::ValueStore>& values;
  const ServiceSlot<discovery::Discovery>& discovery;
  // The node's clock (waits, deadlines) and the executor of its blocking
  // work (file I/O, child processes).
  NodeRuntime runtime;
  // What the references above live in.
  std::shared_ptr<const void> owner;
};

}  // namespace morvane::daemon::p2p
