/*
 * Builds a node's services, installs them into the slots of AppState, and gathers from that state
 * the bundle of dependencies each subsystem works with. install_services fills the slots in one
 * pass, peer networking first and the pipelines last, and the bundle functions then hand those
 * slots on. The bundles made from a shared_ptr also carry that pointer, so a task that owns its
 * copy keeps the state alive until it ends.
 */
#include "daemon/node/wiring.h"

#include <memory>

#include "daemon/kademlia/routing_table.h"
#include "daemon/p2p/circuits.h"
#include "daemon/p2p/listener.h"

namespace morvane::daemon {

namespace p2p {

void install_peer_services(AppState& state, std::shared_ptr<Transport> transport,
                           PeerTimings timings, kademlia::DhtLimits value_limits) {
  state.network.install(std::make_shared<Network>(std::move(transport), timings));
  state.routing.install(std::make_shared<kademlia::RoutingTable>(state.identity().node_id));
  // The value store's time source captures the clock itself, not `state` or this local name, so it
  // still works after the function has returned, for as long as the clock lives.
  Clock& clock = state.clock();
  state.values.install(
      std::make_shared<kademlia::ValueStore>(value_limits, [&clock] { return clock.now(); }));
  state.circuits.install(std::make_shared<Circuits>(clock));
}

}  // namespace p2p

// Takes a plain reference where the other bundles take a shared_ptr: the pipeline sits in a slot
// of the state, and a bundle owning the state would form a cycle that frees neither.
pipeline::Deps pipeline_deps(AppState& state) {
  return pipeline::Deps{state.peer_id(),  state.p2p_port(),   state.env(),
                        state.databases(), state.config(),    state.peers(),
                        state.session_key(), state.network, state.routing,
                        state.values,      state.runtime(),   &state.file_holds()};
}

void install_pipeline(AppState& state, pipeline::PipelineOptions options) {
  // Only an unset executor is filled in, with the runtime's work executor; one chosen by the
  // caller stays.
  if (!options.executor) options.executor = state.runtime().work;
  state.pipeline.install(
      std::make_shared<pipeline::Pipeline>(pipeline_deps(state), state.shard_store(), options));
}

void install_services(AppState& state, std::shared_ptr<p2p::Transport> transport,
                      ServiceOptions options) {
  // Runs before install_pipeline, so that the network, routing and values slots named in
  // pipeline_deps are filled when the pipeline is built.
  p2p::install_peer_services(state, std::move(transport), options.timings, options.value_limits);
  state.discovery.install(std::make_shared<discovery::Discovery>(options.max_discovered));
  install_pipeline(state, std::move(options.pipeline));
}

p2p::TaskDeps p2p_task_deps(const std::shared_ptr<AppState>& state) {
  AppState& s = *state;
  return p2p::TaskDeps{s.peer_id(), s.p2p_port(), s.env(),    s.config(),    s.peers(),
                       s.network,   s.routing,    s.values, s.discovery, s.runtime(), state};
}

discovery::Deps discovery_deps(const std::shared_ptr<AppState>& state) {
  AppState& s = *state;
  // The discovery service is looked up here, at the call, while the other bundles pass its slot;
  // install_services has to come first.
  return discovery::Deps{s.env(),           s.config(), s.databases(), s.peers(),
                         s.discovery.get(), s.runtime(), state};
}

maintenance::Deps maintenance_deps(const std::shared_ptr<AppState>& state) {
  AppState& s = *state;
  return maintenance::Deps{s.peer_id(),     s.p2p_port(),     s.env(),          s.layout(),
                           s.shard_store(), s.databases(),    s.config(),       s.peers(),
                           s.session_key(), s.hosted_space(), s.sync_notify(),  s.sync_passes(),
                           s.replication(), s.identity().manifest_key, s.maintenance_state(),
                           s.network,       s.pipeline,       s.runtime(),      state,
                           &s.file_holds()};
}

p2p::ServeDepsPtr serve_deps(const std::shared_ptr<AppState>& state) {
  AppState& s = *state;
  // The values are matched by position, so their order must follow ServeDeps. The result is const
  // because its holders share one object.
  return std::make_shared<const p2p::ServeDeps>(p2p::ServeDeps{
      s.peer_id(), s.p2p_port(),   s.env(),          s.shard_store(), s.databases(), s.config(),
      s.peers(),   s.hosted_space(), s.network,      s.routing,       s.values,      s.circuits,
      s.runtime(), state});
}

awaitable<void> start_p2p_listener(const std::string& addr, const std::shared_ptr<AppState>& state) {
  // Not a coroutine itself: the bundle is built at the call, and the awaitable comes from the
  // overload that takes it.
  return start_p2p_listener(addr, serve_deps(state));
}

AutostartDeps autostart_deps(const std::shared_ptr<AppState>& state) {
  AppState& s = *state;
  return AutostartDeps{s.env(), s.layout(), s.session_key(), s.runtime(), state, s.peer_id()};
}

routes::Deps routes_deps(const std::shared_ptr<AppState>& state) {
  AppState& s = *state;
  // The uptime lambda refers to the AppState, not to the local `s`, and does not keep it alive;
  // the `state` passed beside it does.
  return routes::Deps{s.identity(),     s.p2p_port(),     s.env(),           s.layout(),
                      s.shard_store(),  s.databases(),    s.config(),        s.peers(),
                      s.session_key(),  s.shutdown(),     s.hosted_space(),  s.sync_notify(),
                      s.network,        s.discovery,      s.pipeline,        maintenance_deps(state),
                      s.runtime(),      [&s] { return s.uptime_secs(); },    state,
                      s.p2p_addr(),     s.api_addr(),
                      /*instance_id=*/{}};  // made when the routes are built
}

}  // namespace morvane::daemon
