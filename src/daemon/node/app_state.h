// The daemon's one shared state: the holder of the node's services, built
// once by the Node at start-up and held by shared reference by the API router,
// the peer listeners and every task.
//
// Each service owns its concern's state behind its own guard and is reached
// through its methods; nothing here is a bare field. The slots at the end
// hold the services the Node builds once the state exists (peer network,
// routing table, value store, circuits, discovery, pipeline); each is
// installed once, before the state is shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/env/env.h"
#include "core/env/layout.h"
#include "core/store/shard_store.h"
#include "daemon/node/databases.h"
#include "daemon/node/file_holds.h"
#include "daemon/maintenance/replication_state.h"
#include "daemon/node/services.h"
#include "daemon/p2p/hosted_space.h"
#include "daemon/runtime/runtime.h"

namespace morvane::daemon {

// The slots' services; each subsystem defines its own.
namespace kademlia {
class RoutingTable;
class ValueStore;
}  // namespace kademlia
namespace p2p {
class Network;
class Circuits;
}  // namespace p2p
namespace discovery {
class Discovery;
}  // namespace discovery
namespace pipeline {
class Pipeline;
}  // namespace pipeline

// The chunk cache's bound in bytes for a setting in MiB (held below 2^60).
uint64_t cache_limit_bytes(uint64_t mb);

class AppState {
 public:
  // `env`: the node's way to the operating system, which every service
  // reaches files, the wall clock and child processes through; `runtime`:
  // the clock its waits and deadlines read and the executors of its work.
  AppState(asio::any_io_executor ex, NodeIdentity identity, core::env::NodeLayout layout,
           Config config, uint16_t p2p_port, core::env::Env& env, NodeRuntime runtime);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const NodeIdentity& identity() const { return identity_; }
  const std::string& peer_id() const { return identity_.peer_id; }
  uint16_t p2p_port() const { return p2p_port_; }
  // Where the node keeps its files, and its way to the operating system.
  const core::env::NodeLayout& layout() const { return layout_; }
  core::env::Env& env() const { return env_; }
  // The node's monotonic time and timers.
  Clock& clock() const { return runtime_.clock; }
  // The executor of blocking work (file I/O, child processes).
  asio::any_io_executor blocking() const { return runtime_.blocking; }
  const NodeRuntime& runtime() const { return runtime_; }
  // Whole seconds since start-up.
  uint64_t uptime_secs() const;
  // The node's shard store: its only state is the files, so each caller may
  // take its own. Its DEBUG events go to the store's log target.
  core::ShardStore shard_store() const;
  // The store's running figures, shared by every copy of the store.
  core::StoreUsage& store_usage() const { return *store_usage_; }

  ConfigStore& config() { return config_; }
  const ConfigStore& config() const { return config_; }
  Databases& databases() { return databases_; }
  PeerDirectory& peers() { return peers_; }
  const PeerDirectory& peers() const { return peers_; }
  SessionKeys& session_key() { return session_key_; }
  ShutdownSignal& shutdown() { return shutdown_; }
  // Whether every service slot below is filled: what the Node guarantees
  // before it shares the state.
  bool services_installed() const;
  // Wakes the background cycle for a manifest replication.
  Notify& sync_notify() { return sync_notify_; }
  // Keeps synchronisation passes one at a time.
  SerialRuns& sync_passes() { return sync_passes_; }
  // Which peers hold the current manifest snapshot, for replication and the
  // status.
  maintenance::ManifestReplicationTracker& replication() { return replication_; }
  MaintenanceState& maintenance_state() { return maintenance_state_; }
  // The bytes hosted here for other nodes, against the contributed space.
  p2p::HostedSpace& hosted_space() { return hosted_space_; }
  // The versions the mount's open readers hold.
  FileHolds& file_holds() { return file_holds_; }
  // Where the node listens for peers and for its API, as the status shows
  // them; set during start-up, before the state is shared.
  void set_addresses(std::string p2p_addr, std::string api_addr) {
    p2p_addr_ = std::move(p2p_addr);
    api_addr_ = std::move(api_addr);
  }
  const std::string& p2p_addr() const { return p2p_addr_; }
  const std::string& api_addr() const { return api_addr_; }

  // The transport peer connections go through, with their time bounds.
  ServiceSlot<p2p::Network> network{"peer network"};
  ServiceSlot<kademlia::RoutingTable> routing{"routing table"};
  ServiceSlot<kademlia::ValueStore> values{"value store"};
  ServiceSlot<p2p::Circuits> circuits{"circuits"};
  ServiceSlot<discovery::Discovery> discovery{"discovery"};
  // The upload, download and chunk-patch pipelines.
  ServiceSlot<pipeline::Pipeline> pipeline{"pipeline"};

 private:
  const NodeIdentity identity_;
  const core::env::NodeLayout layout_;
  core::env::Env& env_;
  const NodeRuntime runtime_;
  const uint16_t p2p_port_;
  const std::chrono::steady_clock::time_point started_at_;
  Notify sync_notify_;
  ConfigStore config_;
  Databases databases_;
  PeerDirectory peers_;
  SessionKeys session_key_;
  ShutdownSignal shutdown_;
  SerialRuns sync_passes_;
  maintenance::ManifestReplicationTracker replication_;
  MaintenanceState maintenance_state_;
  p2p::HostedSpace hosted_space_;
  FileHolds file_holds_{[this] { return runtime_.clock.now(); }};
  std::shared_ptr<core::StoreUsage> store_usage_;
  std::string p2p_addr_;
  std::string api_addr_;
};

}  // namespace morvane::daemon
