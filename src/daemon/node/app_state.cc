/*
 * Builds the node's shared state from what start-up hands over and derives a few values from it on
 * request.
 */
#include "daemon/node/app_state.h"

#include <algorithm>

#include "daemon/logging/logging.h"

namespace morvane::daemon {

// Capped before the shift so the result cannot overflow: 64 gives 67,108,864, and 2^40 or more
// gives 2^60.
uint64_t cache_limit_bytes(uint64_t mb) { return std::min<uint64_t>(mb, uint64_t{1} << 40) << 20; }

// Members initialise in header order, so runtime_ must stay declared before started_at_, and
// config_ before store_usage_, which reads its cache limit here once.
AppState::AppState(asio::any_io_executor ex, NodeIdentity identity, core::env::NodeLayout layout,
                   Config config, uint16_t p2p_port, core::env::Env& env, NodeRuntime runtime)
    : identity_(std::move(identity)),
      layout_(std::move(layout)),
      env_(env),
      runtime_(std::move(runtime)),
      p2p_port_(p2p_port),
      started_at_(runtime_.clock.now()),
      sync_notify_(std::move(ex)),
      config_(std::move(config)),
      databases_(runtime_.work),
      hosted_space_(runtime_.clock),
      store_usage_(std::make_shared<core::StoreUsage>(
          cache_limit_bytes(config_.read([](const Config& c) { return c.storage.chunk_cache_mb; })))) {}

bool AppState::services_installed() const {
  return network.installed() && routing.installed() && values.installed() && circuits.installed() &&
         discovery.installed() && pipeline.installed();
}

// Truncates, so 1.9 s gives 1; the steady clock ignores wall-clock changes.
uint64_t AppState::uptime_secs() const {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   runtime_.clock.now() - started_at_)
                                   .count());
}

// Each call passes the same store_usage_ pointer.
core::ShardStore AppState::shard_store() const {
  return core::ShardStore(env_, layout_, [](const std::string& message) {
    logger(kTargetStore)->debug("{}", message);
  }, store_usage_);
}

}  // namespace morvane::daemon
