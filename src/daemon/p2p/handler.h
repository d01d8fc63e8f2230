// The answer to one peer request. The connection handler (listener.h) calls
// handle_message for every message it reads except the relay and circuit
// requests, which turn the connection into something else, and writes back
// the one reply it returns.
#pragma once

#include <memory>
#include <string>

#include "core/protocol/messages.h"
#include "daemon/p2p/serve_deps.h"
#include "daemon/runtime/runtime.h"

namespace morvane::daemon::p2p {

// Always yields exactly one reply and never throws; performs no network I/O.
// `remote_addr` is the connection's remote socket address as "ip:port" (IPv6
// in brackets); `known_peer` is the connection handler's known-sender flag
// for this request.
awaitable<core::P2pMessage> handle_message(core::P2pMessage message, std::string remote_addr,
                                           ServeDepsPtr deps, bool known_peer);

}  // namespace morvane::daemon::p2p
