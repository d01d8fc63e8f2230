/*
 * Accepts peer connections and answers the requests read from each until it ends. The starter
 * opens the listener and spawns the accept loop, which takes a permit for the remote IP before it
 * spawns a task per connection; the permit travels in that task and is returned when the task
 * ends. Within a connection, requests run strictly one after another: read, handle, write the
 * reply, read again. Relay and circuit messages leave this cycle, and a circuit connect also gives
 * the stream away.
 */
#include "daemon/p2p/listener.h"

#include <boost/asio/detached.hpp>

#include <algorithm>
#include <map>
#include <mutex>

#include "core/protocol/checks.h"
#include "daemon/logging/logging.h"
#include "daemon/p2p/frame.h"
#include "daemon/p2p/handler.h"
#include "daemon/p2p/network.h"
#include "daemon/p2p/relay_server.h"

namespace morvane::daemon {
namespace p2p {
namespace {

namespace msg = core::p2p;

// The connection permits of one listener: kListenerPermits in all, at most
// kPermitsPerAddress for one remote IP.
class Permits : public std::enable_shared_from_this<Permits> {
 public:
  // When both limits are reached, Total is reported, as it is tested first. A refusal leaves the
  // counts as they were, so nothing has to be given back.
  enum class Refusal { None, Total, PerAddress };

  // Holds one permit until dropped.
  class Permit {
   public:
    Permit(std::shared_ptr<Permits> owner, std::string ip) : owner_(std::move(owner)), ip_(std::move(ip)) {}
    // Moving empties owner_ in the source, so a permit passed through several hands is given back
    // once, by its last holder.
    Permit(Permit&&) noexcept = default;
    Permit(const Permit&) = delete;
    ~Permit() {
      if (owner_) owner_->give_back(ip_);
    }

   private:
    // Shared, so the counts outlive the accept loop while connections still hold permits.
    std::shared_ptr<Permits> owner_;
    std::string ip_;
  };

  Refusal try_take(const std::string& ip) {
    std::lock_guard g(m_);
    // Tested before the map is touched: a refusal here creates no entry for the address.
    if (total_ >= kListenerPermits) return Refusal::Total;
    size_t& mine = by_ip_[ip];
    if (mine >= kPermitsPerAddress) return Refusal::PerAddress;
    ++mine;
    ++total_;
    return Refusal::None;
  }

 private:
  void give_back(const std::string& ip) {
    std::lock_guard g(m_);
    --total_;
    // Dropping an address at zero keeps the map to those with open connections. With two open, the
    // first return leaves 1 and the second erases the entry.
    if (auto it = by_ip_.find(ip); it != by_ip_.end() && --it->second == 0) by_ip_.erase(it);
  }

  std::mutex m_;
  size_t total_ = 0;
  std::map<std::string, size_t> by_ip_;
};

awaitable<void> serve_permitted(StreamPtr stream, ServeDepsPtr deps, Permits::Permit permit) {
  // Copied out before the call below moves the stream, since the order in which arguments are
  // evaluated is not fixed.
  std::string remote = stream->remote_address();
  co_await handle_connection(std::move(stream), std::move(remote), std::move(deps));
  // the permit goes back here, also when the stream was handed to another task
}

// The remote IP text of "ip:port" (brackets removed); empty when it is none.
std::string ip_of(const std::string& remote_addr) {
  auto hp = split_host_port(remote_addr);
  return hp ? hp->host : std::string();
}

}  // namespace

bool is_known_peer(std::string_view remote_ip, const std::vector<std::string>& peers) {
  // An address that could not be parsed arrives here empty and counts as unknown, whatever the
  // list holds.
  if (remote_ip.empty()) return false;
  return std::any_of(peers.begin(), peers.end(),
                     [&](const std::string& entry) { return core::address_host_is(entry, remote_ip); });
}

awaitable<void> accept_p2p_connections(std::unique_ptr<Listener> listener, ServeDepsPtr deps) {
  auto log = logger(kTargetP2p);
  auto ex = co_await asio::this_coro::executor;
  const PeerTimings& t = deps->network.get().timings();
  auto permits = std::make_shared<Permits>();
  auto pause = deps->runtime.clock.timer(ex);
  Duration backoff = t.accept_backoff_min;
  for (;;) {
    StreamPtr stream;
    try {
      stream = co_await listener->accept();
      backoff = t.accept_backoff_min;
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) co_return;  // listener closed
      log->error("P2P accept error: {}", e.what());
    } catch (const std::exception& e) {
      log->error("P2P accept error: {}", e.what());
    }
    // The wait sits here because a coroutine cannot co_await inside a catch handler.
    if (!stream) {
      // Out of descriptors and the like: wait instead of spinning.
      pause->expires_after(backoff);
      co_await pause->wait();
      // Successive accept errors double the pause up to the maximum: with bounds of 1 and 5 the
      // waits are 1, 2, 4, 5, 5.
      backoff = std::min(backoff * 2, t.accept_backoff_max);
      continue;
    }
    const std::string remote_ip = stream->remote_ip();
    switch (permits->try_take(remote_ip)) {
      case Permits::Refusal::Total:
        log->warn("P2P: connection limit reached ({}), dropping {}", kListenerPermits,
                  stream->remote_address());
        stream->close();
        continue;
      case Permits::Refusal::PerAddress:
        log->warn("P2P: connection limit for {} reached ({}), dropping {}", remote_ip,
                  kPermitsPerAddress, stream->remote_address());
        stream->close();
        continue;
      case Permits::Refusal::None:
        break;
    }
    asio::co_spawn(ex, serve_permitted(std::move(stream), deps, Permits::Permit(permits, remote_ip)),
                   asio::detached);
  }
}

awaitable<void> handle_connection(StreamPtr stream, std::string remote_addr, ServeDepsPtr deps) {
  auto log = logger(kTargetP2p);
  log->debug("P2P connection from {}", remote_addr);
  const std::string remote_ip = ip_of(remote_addr);
  const PeerTimings& t = deps->network.get().timings();
  const FrameRead how{kMaxFrameBody, t.connection_idle, t.reply_base, t.per_mib};

  for (;;) {
    // Judged anew for every request: a peer added meanwhile is known from now on.
    const bool known = is_known_peer(remote_ip, deps->peers.senders());
    core::P2pMessage message;
    try {
      message = co_await read_message(*stream, how);
    } catch (const IoError& e) {
      if (e.kind() == IoErrorKind::UnexpectedEof) {
        log->debug("Peer {} disconnected", remote_addr);
      } else {
        log->warn("Error reading from {}: {}", remote_addr, e.what());
      }
      break;
    } catch (const std::exception& e) {
      log->warn("Error reading from {}: {}", remote_addr, e.what());
      break;
    }

    // The stream stays with this function for relay requests and registrations, so both end the
    // connection through the close after the loop.
    if (auto* m = std::get_if<msg::RelayRequest>(&message)) {
      co_await serve_relay_request(stream, std::move(*m), known, deps);
      break;
    }
    if (auto* m = std::get_if<msg::CircuitRegister>(&message)) {
      co_await serve_circuit_register(stream, remote_addr, std::move(*m), known, deps);
      break;
    }
    if (auto* m = std::get_if<msg::CircuitConnect>(&message)) {
      // On success the stream now belongs to the registered connection's task.
      co_await serve_circuit_connect(std::move(stream), remote_addr, std::move(*m), known, deps);
      // Returns instead of breaking, since the close after the loop would use a stream already
      // moved away.
      co_return;
    }

    core::P2pMessage reply = co_await handle_message(std::move(message), remote_addr, deps, known);
    try {
      co_await write_message(*stream, reply, &t);
    } catch (const std::exception& e) {
      log->warn("Error writing to {}: {}", remote_addr, e.what());
      break;
    }
  }
  stream->close();
}

}  // namespace p2p

awaitable<void> start_p2p_listener(const std::string& addr, p2p::ServeDepsPtr deps) {
  // Awaited before anything is spawned, so a failure to listen reaches the caller as an exception.
  auto listener = co_await deps->network.get().transport().listen(addr);
  logger(kTargetP2p)->info("P2P listener started on {}", addr);
  const auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, p2p::accept_p2p_connections(std::move(listener), std::move(deps)), asio::detached);
}

}  // namespace morvane::daemon
