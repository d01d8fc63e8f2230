// Keeping this node reachable through its configured circuit relays: one
// task per relay registers an outgoing connection there under the node's
// peer id, waits for a requester to arrive on it, hands the connection to
// the ordinary connection handler and registers again.
//
// Logs (target morvane_daemon::p2p): INFO "Circuit: registered with relay
// {}", "Circuit: incoming from {:.16} via {}"; WARN "Circuit client [{}]: {}"
// for every failed round.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "daemon/p2p/task_deps.h"
#include "daemon/p2p/transport.h"

namespace morvane::daemon::p2p {

// Serves a handed-over connection (the daemon's: handle_connection) with the
// remote address requests on it are judged by.
using ConnectionHandler = std::function<awaitable<void>(StreamPtr stream, std::string remote_addr)>;

}  // namespace morvane::daemon::p2p

namespace morvane::daemon {

// Start-up task: keeps a circuit registered at `relay_addr`, serving what
// arrives through it with `serve`.
awaitable<void> run_circuit_registration(std::string relay_addr, p2p::TaskDeps deps,
                                         p2p::ConnectionHandler serve);

}  // namespace morvane::daemon

namespace morvane::daemon::p2p {

// The remote address a circuit through `relay_addr` is served under: the
// relay's address when it is numeric, else "0.0.0.0:0".
std::string circuit_remote_addr(const std::string& relay_addr);

// One round: connect (bounded by registration_connect), register, wait up to
// registration_wait for CircuitConnected, then spawn `handler` on the
// connection. "" on a hand-over, else the failure text.
awaitable<std::string> register_once(const TaskDeps& deps, const std::string& relay_addr,
                                     const ConnectionHandler& handler);

// Rounds for as long as the runtime runs, registration_retry after each.
awaitable<void> keep_circuit_registration(std::string relay_addr, TaskDeps deps,
                                          ConnectionHandler handler);

}  // namespace morvane::daemon::p2p
