// Joins two connections: bytes read on either are written to the other, as
// they are, until one side ends its stream or breaks, or until neither side
// has sent anything for `idle`. Both connections are closed afterwards.
// Logs "Relay bridge closed" at DEBUG (target morvane_daemon::p2p).
#pragma once

#include "daemon/p2p/transport.h"

namespace morvane::daemon::p2p {

awaitable<void> bridge_relay(StreamPtr a, StreamPtr b, Duration idle);

}  // namespace morvane::daemon::p2p
