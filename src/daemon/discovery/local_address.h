// The node's local IP: the source address the system picks for the route to
// a public IPv4 address. Connecting a UDP socket only selects the route;
// nothing is sent.
#pragma once

#include <string>

namespace morvane::daemon::discovery {

// The local IP in standard text form, or "" when any step fails (no route,
// no socket).
std::string probe_local_ip();

}  // namespace morvane::daemon::discovery
