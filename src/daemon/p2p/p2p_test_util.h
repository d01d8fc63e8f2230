// Test helpers of the peer networking: running a coroutine to its end on a
// one-thread io_context, and a scripted fake peer on any transport.
#pragma once

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/protocol/messages.h"
#include "daemon/p2p/frame.h"
#include "daemon/p2p/transport.h"

namespace morvane::daemon::p2p::testing {

// Runs `main` on `io` (one thread) until it finishes; work it left behind
// (fake peers' loops) stays queued for the next run.
template <class T>
T run_io(asio::io_context& io, awaitable<T> main) {
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<T>, int, T>> result;
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(io, std::move(main), [&](std::exception_ptr e) {
      error = e;
      result.emplace(0);
      io.stop();
    });
  } else {
    asio::co_spawn(io, std::move(main), [&](std::exception_ptr e, T v) {
      error = e;
      if (!e) result.emplace(std::move(v));
      io.stop();
    });
  }
  io.restart();
  io.run();
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// A peer that answers each frame it reads with what its script returns, or
// closes the connection when the script returns nothing. It records every
// message it read and the remote address of every connection.
class FakePeer {
 public:
  using Script = std::function<std::optional<core::P2pMessage>(const core::P2pMessage&)>;

  // Always answers `reply`.
  static Script answer(core::P2pMessage reply) {
    return [reply](const core::P2pMessage&) { return std::optional<core::P2pMessage>(reply); };
  }

  // Listens on `addr` of `transport` and serves from `io`'s loop.
  static std::shared_ptr<FakePeer> start(asio::io_context& io, Transport& transport,
                                         const std::string& addr, Script script) {
    auto peer = std::shared_ptr<FakePeer>(new FakePeer(std::move(script)));
    peer->listener_ = run_io(io, transport.listen(addr));
    peer->addr_ = peer->listener_->local_address();
    asio::co_spawn(io, accept_loop(peer), asio::detached);
    return peer;
  }

  const std::string& addr() const { return addr_; }
  const std::vector<core::P2pMessage>& received() const { return received_; }
  const std::vector<std::string>& remotes() const { return remotes_; }
  size_t connections() const { return remotes_.size(); }
  // Stops as a peer whose process ends: no new connection, and the ones it
  // serves are closed (a requester may keep one open between requests).
  void stop() {
    listener_->close();
    for (auto& weak : served_) {
      if (auto s = weak.lock()) s->close();
    }
    served_.clear();
  }
  // Holds each message this long (none: zero) before the script sees it.
  void hold(std::function<Duration(const core::P2pMessage&)> f) { hold_ = std::move(f); }
  // Holds each message while `f` answers true for it, asking again every
  // 5 ms, for at most a minute.
  void hold_while(std::function<bool(const core::P2pMessage&)> f) { hold_while_ = std::move(f); }

 private:
  explicit FakePeer(Script script) : script_(std::move(script)) {}

  static awaitable<void> accept_loop(std::shared_ptr<FakePeer> self) {
    for (;;) {
      StreamPtr s;
      try {
        s = co_await self->listener_->accept();
      } catch (const std::exception&) {
        co_return;  // listener closed
      }
      self->remotes_.push_back(s->remote_address());
      self->served_.push_back(s);
      asio::co_spawn(co_await asio::this_coro::executor, serve(self, s), asio::detached);
    }
  }

  static awaitable<void> serve(std::shared_ptr<FakePeer> self, StreamPtr s) {
    try {
      for (;;) {
        auto msg = co_await read_message(*s);
        self->received_.push_back(msg);
        if (self->hold_) {
          asio::steady_timer wait(co_await asio::this_coro::executor, self->hold_(msg));
          co_await wait.async_wait(asio::use_awaitable);
        }
        if (self->hold_while_) {
          asio::steady_timer wait(co_await asio::this_coro::executor);
          for (int i = 0; i < 12000 && self->hold_while_(msg); ++i) {
            wait.expires_after(std::chrono::milliseconds(5));
            co_await wait.async_wait(asio::use_awaitable);
          }
        }
        auto reply = self->script_(msg);
        if (!reply) break;
        co_await write_message(*s, *reply);
      }
    } catch (const std::exception&) {
      // the requester closed or sent garbage: end this connection
    }
    s->close();
  }

  Script script_;
  std::function<Duration(const core::P2pMessage&)> hold_;
  std::function<bool(const core::P2pMessage&)> hold_while_;
  std::unique_ptr<Listener> listener_;
  std::string addr_;
  std::vector<core::P2pMessage> received_;
  std::vector<std::string> remotes_;
  std::vector<std::weak_ptr<Stream>> served_;
};

}  // namespace morvane::daemon::p2p::testing
