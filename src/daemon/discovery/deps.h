// The node's services discovery and the external-address probe use, handed
// over by the Node. A copy keeps them alive for as long as it is held.
#pragma once

#include <memory>

#include "core/env/env.h"
#include "daemon/discovery/discovery.h"
#include "daemon/node/databases.h"
#include "daemon/node/services.h"
#include "daemon/runtime/runtime.h"

namespace morvane::daemon::discovery {

struct Deps {
  core::env::Env& env;
  ConfigStore& config;
  Databases& databases;
  PeerDirectory& peers;
  Discovery& discovery;
  // The node's clock (waits, deadlines) and the executor of its blocking
  // work (file I/O, child processes).
  NodeRuntime runtime;
  // What the references above live in.
  std::shared_ptr<const void> owner;
};

}  // namespace morvane::daemon::discovery
