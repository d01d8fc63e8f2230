// How the Node hands each subsystem the services it uses: the subsystems
// see those services, never the whole AppState.
#pragma once

#include <memory>
#include <string>

#include "daemon/discovery/deps.h"
#include "daemon/discovery/discovery.h"
#include "daemon/kademlia/value_store.h"
#include "daemon/maintenance/deps.h"
#include "daemon/node/app_state.h"
#include "daemon/node/automount.h"
#include "daemon/p2p/network.h"
#include "daemon/p2p/serve_deps.h"
#include "daemon/p2p/task_deps.h"
#include "daemon/p2p/timing.h"
#include "daemon/pipeline/pipeline.h"
#include "daemon/routes/deps.h"

namespace morvane::daemon {

namespace p2p {

// Builds the peer networking's services into their slots: the network (its
// transport and time bounds), the routing table under the node's own
// Kademlia id, the empty value store, and the relay side's circuit registry
// and relay count.
void install_peer_services(AppState& state, std::shared_ptr<Transport> transport,
                           PeerTimings timings = {}, kademlia::DhtLimits value_limits = {});

}  // namespace p2p

// What a node's services may be built with besides its state: the daemon
// takes the defaults, a test shortens bounds and shrinks the pools.
struct ServiceOptions {
  p2p::PeerTimings timings{};
  pipeline::PipelineOptions pipeline{};
  size_t max_discovered = discovery::kMaxDiscoveredPeers;
  kademlia::DhtLimits value_limits{};
};

// Builds every subsystem's service into its slot of `state`: the peer
// networking over `transport`, discovery, the pipelines.
void install_services(AppState& state, std::shared_ptr<p2p::Transport> transport,
                      ServiceOptions options = {});

// The services of `state` the pipelines use.
pipeline::Deps pipeline_deps(AppState& state);

// Builds the pipeline service over the state's services into its slot.
void install_pipeline(AppState& state, pipeline::PipelineOptions options = {});

// The services of `state` the peer networking's tasks use; the copy holds
// the state.
p2p::TaskDeps p2p_task_deps(const std::shared_ptr<AppState>& state);

// The services of `state` discovery uses; the copy holds the state.
discovery::Deps discovery_deps(const std::shared_ptr<AppState>& state);

// The services of `state` the background work uses; the copy holds the state.
maintenance::Deps maintenance_deps(const std::shared_ptr<AppState>& state);

// The services of `state` the serving side of the peer protocol uses; they
// hold the state.
p2p::ServeDepsPtr serve_deps(const std::shared_ptr<AppState>& state);

// Start-up: the peer listener on `addr` over the services of `state`.
awaitable<void> start_p2p_listener(const std::string& addr, const std::shared_ptr<AppState>& state);

// The services of `state` the mount program's automatic start uses; the copy
// holds the state.
AutostartDeps autostart_deps(const std::shared_ptr<AppState>& state);

// The services of `state` the local API's routes use; the copy holds the state.
routes::Deps routes_deps(const std::shared_ptr<AppState>& state);

}  // namespace morvane::daemon
