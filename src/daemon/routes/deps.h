// The node's services the local API's routes use, handed over by the Node.
// A copy keeps them alive for as long as it is held, so a task a route
// leaves running (a peer told of a change) may take one with it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/env/env.h"
#include "core/env/layout.h"
#include "core/store/shard_store.h"
#include "daemon/maintenance/deps.h"
#include "daemon/node/databases.h"
#include "daemon/node/services.h"
#include "daemon/p2p/hosted_space.h"
#include "daemon/runtime/runtime.h"

namespace morvane::daemon {
namespace p2p {
class Network;
}
namespace discovery {
class Discovery;
}
namespace pipeline {
class Pipeline;
}
}  // namespace morvane::daemon

namespace morvane::daemon::routes {

struct Deps {
  // The peer id, the API token and the manifest key.
  const NodeIdentity& identity;
  uint16_t p2p_port = 0;
  core::env::Env& env;
  const core::env::NodeLayout& layout;
  core::ShardStore store;
  Databases& databases;
  ConfigStore& config;
  PeerDirectory& peers;
  SessionKeys& session_keys;
  ShutdownSignal& shutdown;
  p2p::HostedSpace& hosted_space;
  // Wakes the background cycle for a manifest replication.
  Notify& sync_notify;
  // Filled before the node serves; a test may leave those it does not reach empty.
  const ServiceSlot<p2p::Network>& network;
  const ServiceSlot<discovery::Discovery>& discovery;
  const ServiceSlot<pipeline::Pipeline>& pipeline;
  // What POST /sync runs its pass with.
  maintenance::Deps sync;
  // The node's clock (waits, deadlines) and the executor of its blocking
  // work (file I/O, child processes).
  NodeRuntime runtime;
  // Whole seconds since start-up.
  std::function<uint64_t()> uptime_secs;
  // What the references above live in.
  std::shared_ptr<const void> owner;
  // Where the node listens for peers and for this API.
  std::string p2p_addr;
  std::string api_addr;
  // This run of the daemon, as /status tells it; made when the routes are
  // built when left empty.
  std::string instance_id;
};

}  // namespace morvane::daemon::routes
