#include "daemon/p2p/circuit_client.h"

#include <arpa/inet.h>

#include <boost/asio/detached.hpp>
#include <spdlog/spdlog.h>

#include <cstdint>

#include "core/protocol/checks.h"
#include "core/protocol/json_reader.h"
#include "daemon/logging/logging.h"
#include "daemon/p2p/frame.h"
#include "daemon/p2p/listener.h"
#include "daemon/p2p/network.h"
#include "daemon/p2p/relay_server.h"

namespace morvane::daemon::p2p {

namespace {

namespace msg = core::p2p;
using core::Result;

std::shared_ptr<spdlog::logger> log() { return logger(kTargetP2p); }

// A relay's refusal reason, for the failure text that is logged: the relay
// writes what it likes, so line breaks and other control characters in it
// are escaped and cannot forge log lines.
std::string loggable_reason(std::string_view reason) { return core::json::escape_quoted(reason); }

// The registered connection's next frame: the requester's peer id once a
// circuit arrives, else the failure text.
Result<std::string> read_wait_answer(const core::P2pMessage& m) {
  if (const auto* r = std::get_if<msg::CircuitRejected>(&m)) {
    return core::failure<std::string>("circuit rejected: " + loggable_reason(r->reason));
  }
  return core::read_circuit_wait_message(m);
}

}  // namespace

std::string circuit_remote_addr(const std::string& relay_addr) {
  if (const auto hp = split_host_port(relay_addr)) {
    uint8_t raw[16];
    const bool bracketed = !relay_addr.empty() && relay_addr.front() == '[';
    const int family = bracketed ? AF_INET6 : AF_INET;
    if (::inet_pton(family, hp->host.c_str(), raw) == 1) {
      char text[INET6_ADDRSTRLEN] = {};
      ::inet_ntop(family, raw, text, sizeof text);
      return join_host_port(text, hp->port);
    }
  }
  return "0.0.0.0:0";
}

awaitable<std::string> register_once(const TaskDeps& deps, const std::string& relay_addr,
                                     const ConnectionHandler& handler) {
  const auto& net = deps.network.get();
  const auto& t = net.timings();
  StreamPtr stream;
  try {
    stream = co_await net.transport().connect(relay_addr, t.registration_connect);
  } catch (const IoError& e) {
    co_return e.kind() == IoErrorKind::TimedOut ? std::string("connect timeout") : std::string(e.what());
  } catch (const std::exception& e) {
    co_return std::string(e.what());
  }
  // A relay that vanishes without a word is found by the keep-alive, or at
  // the latest by the bounded wait below.
  stream->set_keep_alive(true);
  // Messages and results are named before each co_await (the g++ 12 note in
  // runtime/blocking.h).
  std::string from_peer_id;
  try {
    const core::P2pMessage hello = msg::CircuitRegister{deps.peer_id, deps.p2p_port};
    co_await write_message(*stream, hello, &t);
    const FrameRead reply_read = handshake_read(t);
    const core::P2pMessage reply = co_await read_message(*stream, reply_read);
    auto registered = core::read_circuit_register_reply(reply);
    if (!registered.ok()) {
      stream->close();
      if (std::holds_alternative<msg::CircuitRejected>(reply)) co_return loggable_reason(registered.failure);
      co_return std::move(registered.failure);
    }
    log()->info("Circuit: registered with relay {}", relay_addr);
    deps.peers.add(relay_addr, SIZE_MAX);

    FrameRead wait = handshake_read(t);
    wait.idle = t.registration_wait;
    const core::P2pMessage next = co_await read_message(*stream, wait);
    auto arrived = read_wait_answer(next);
    if (!arrived.ok()) {
      stream->close();
      co_return std::move(arrived.failure);
    }
    from_peer_id = std::move(*arrived.value);
  } catch (const std::exception& e) {
    stream->close();
    co_return error_text(e);
  }
  log()->info("Circuit: incoming from {} via {}", loggable_peer_id(from_peer_id), relay_addr);
  const auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, handler(stream, circuit_remote_addr(relay_addr)), asio::detached);
  co_return std::string();
}

awaitable<void> keep_circuit_registration(std::string relay_addr, TaskDeps deps, ConnectionHandler handler) {
  const auto retry = deps.network.get().timings().registration_retry;
  auto timer = deps.runtime.clock.timer(co_await asio::this_coro::executor);
  for (;;) {
    const std::string failure = co_await register_once(deps, relay_addr, handler);
    if (!failure.empty()) log()->warn("Circuit client [{}]: {}", relay_addr, failure);
    timer->expires_after(retry);
    co_await timer->wait();
  }
}

}  // namespace morvane::daemon::p2p

namespace morvane::daemon {

awaitable<void> run_circuit_registration(std::string relay_addr, p2p::TaskDeps deps,
                                         p2p::ConnectionHandler serve) {
  co_await p2p::keep_circuit_registration(std::move(relay_addr), std::move(deps), std::move(serve));
}

}  // namespace morvane::daemon
