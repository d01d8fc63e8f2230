// The node's services the serving side of the peer protocol uses (listener,
// connection handler, request handler, relay), handed over by the Node. It is
// built once and shared: every connection and request holds the one copy,
// which keeps the services alive for as long as it is held.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/env/env.h"
#include "core/store/shard_store.h"
#include "daemon/node/databases.h"
#include "daemon/node/services.h"
#include "daemon/p2p/hosted_space.h"
#include "daemon/runtime/runtime.h"

namespace morvane::daemon::kademlia {
class RoutingTable;
class ValueStore;
}  // namespace morvane::daemon::kademlia

namespace morvane::daemon::p2p {

class Network;
class Circuits;

struct ServeDeps {
  std::string peer_id;
  uint16_t p2p_port = 0;
  core::env::Env& env;
  // The node's shard store (stateless: a view of the chunks directory).
  core::ShardStore store;
  Databases& databases;
  ConfigStore& config;
  PeerDirectory& peers;
  // The bytes hosted here for other nodes, against the contributed space.
  HostedSpace& hosted_space;
  const ServiceSlot<Network>& network;
  const ServiceSlot<kademlia::RoutingTable>& routing;
  const ServiceSlot<kademlia::ValueStore>& values;
  // The relay count and the circuit registry.
  const ServiceSlot<Circuits>& circuits;
  // The node's clock (waits, deadlines) and the executor of its blocking
  // work (file I/O).
  NodeRuntime runtime;
  // What the references above live in.
  std::shared_ptr<const void> owner;
};

// How the serving side holds them: one copy, shared.
using ServeDepsPtr = std::shared_ptr<const ServeDeps>;

}  // namespace morvane::daemon::p2p
