#include "daemon/node/wiring.h"

#include <memory>

namespace morvane::daemon {

pipeline::Deps pipeline_deps(AppState& state) {
  return pipeline::Deps{state.peer_id(),  state.p2p_port(),   state.env(),
                        state.databases(), state.config(),    state.peers(),
                        state.session_key(), state.network, state.routing,
                        state.values};
}

void install_pipeline(AppState& state, pipeline::PipelineOptions options) {
  state.pipeline.install(
      std::make_shared<pipeline::Pipeline>(pipeline_deps(state), state.shard_store(), options));
}

}  // namespace morvane::daemon
