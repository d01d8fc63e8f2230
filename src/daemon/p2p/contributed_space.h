// Changing the space this node offers to others while it runs: measured
// against the store, enforced by evicting shards hosted for other nodes, and
// recorded in quota.db, the running configuration and config.conf.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/env/env.h"
#include "core/result.h"
#include "core/store/shard_store.h"
#include "daemon/node/databases.h"
#include "daemon/node/services.h"
#include "daemon/p2p/hosted_space.h"
#include "daemon/runtime/runtime.h"

namespace morvane::daemon::p2p {

// The services a resize uses.
struct SpaceDeps {
  Databases& databases;
  ConfigStore& config;
  HostedSpace& hosted;
  core::ShardStore store;
  core::env::Env& env;
  std::filesystem::path config_path;
  // Where the measures, evictions and the configuration's rewrite run.
  asio::any_io_executor blocking;
};

struct Resized {
  uint64_t quota = 0;
  uint64_t evicted = 0;  // bytes of hosted shards removed
};

// Why a resize stopped: refused (the quota is below what the owner's own
// local shards take, above the disk's size or above kMaxQuotaBytes), or a
// database failed.
struct ResizeStop {
  bool refused = false;
  std::string text;
};

// Sets the contributed space to `quota` bytes. Evicts hosted shards (never
// the owner's own, here or at peers) until the store fits, then records the
// quota and the usage now measured in quota.db, and the quota in whole GiB
// (rounded up) in the running configuration and config.conf (a file that
// cannot be read or replaced keeps its old value).
awaitable<core::Result<Resized, ResizeStop>> resize_contributed_space(SpaceDeps deps, uint64_t quota);

// Whole GiB, rounded up (without overflowing near the top of the range).
uint64_t bytes_to_gib_ceil(uint64_t bytes);

// config.conf with every line whose text begins (after white space) with
// "contributed_gb" replaced by "contributed_gb = {gb}"; line ends as before.
std::string rewrite_contributed_gb(std::string_view text, uint64_t gb);

}  // namespace morvane::daemon::p2p
