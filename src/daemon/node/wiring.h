// How the Node hands each subsystem the services it uses: the subsystems
// see those services, never the whole AppState.
#pragma once

#include <memory>

#include "daemon/discovery/deps.h"
#include "daemon/maintenance/deps.h"
#include "daemon/p2p/task_deps.h"
#include "daemon/node/app_state.h"
#include "daemon/pipeline/pipeline.h"
#include "daemon/routes/deps.h"

namespace morvane::daemon {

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

// The services of `state` the local API's routes use; the copy holds the state.
routes::Deps routes_deps(const std::shared_ptr<AppState>& state);

}  // namespace morvane::daemon
