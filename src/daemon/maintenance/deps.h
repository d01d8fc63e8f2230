// The node's services the background work uses (peer check, sync pass,
// repair, rebalance, prune, replication, garbage collection), handed over by
// the Node. A copy keeps the services alive for as long as it is held, so a
// task may take one with it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/env/env.h"
#include "core/env/layout.h"
#include "core/store/shard_store.h"
#include "daemon/node/databases.h"
#include "daemon/node/services.h"
#include "daemon/maintenance/replication_state.h"
#include "daemon/p2p/hosted_space.h"
#include "daemon/runtime/runtime.h"

namespace morvane::daemon {
class FileHolds;
namespace p2p {
class Network;
}
namespace pipeline {
class Pipeline;
}
}  // namespace morvane::daemon

namespace morvane::daemon::maintenance {

struct Deps {
  std::string peer_id;
  uint16_t p2p_port = 0;
  core::env::Env& env;
  const core::env::NodeLayout& layout;
  core::ShardStore store;
  Databases& databases;
  ConfigStore& config;
  PeerDirectory& peers;
  SessionKeys& session_keys;
  p2p::HostedSpace& hosted_space;
  // Wakes the background cycle for a manifest replication.
  Notify& sync_notify;
  // Keeps synchronisation passes one at a time.
  SerialRuns& sync_passes;
  // What manifest replication knows between runs.
  ManifestReplicationTracker& replication;
  // The manifest database's key (the node's identity holds it).
  std::string_view manifest_key;
  // The check rotation and the inbox turn.
  MaintenanceState& maintenance_state;
  const ServiceSlot<p2p::Network>& network;
  const ServiceSlot<pipeline::Pipeline>& pipeline;
  // The node's clock (waits, deadlines) and the executor of its blocking
  // work (file I/O, child processes).
  NodeRuntime runtime;
  // What the references above live in.
  std::shared_ptr<const void> owner;
  // The versions open readers hold; none when left empty.
  FileHolds* holds = nullptr;
};

}  // namespace morvane::daemon::maintenance
