// HTTP/1.1 server for the local API: one coroutine per connection, keep-alive,
// bounded header, body and write waits, and a graceful one-shot shutdown.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "daemon/api/router.h"

namespace morvane::daemon::api {

struct ServerOptions {
  // Bounds the wait for a request head, the idle time between keep-alive
  // requests included.
  std::chrono::milliseconds header_timeout{30000};
  // Bounds reading one request body.
  std::chrono::milliseconds body_timeout{120000};
  // Bounds writing one response.
  std::chrono::milliseconds write_timeout{120000};
  // How long unread request data is drained before a connection is closed,
  // so the client sees the response rather than a reset.
  std::chrono::milliseconds linger_timeout{2000};
  // After shutdown, how long requests in progress get to finish. Some wait
  // on peers with bounds of their own of 30 s and more (a silent peer holds
  // a ping that long); the stop does not wait for those: what is still in
  // progress then is left, its connection closed.
  std::chrono::milliseconds drain_timeout{5000};
  std::size_t header_limit = 64 * 1024;
};

class HttpServer {
 public:
  HttpServer(asio::any_io_executor executor, std::shared_ptr<const Router> router,
             ServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on "host:port" (an IPv6 host may be bracketed; a host
  // name is resolved and its addresses tried in turn). Throws SocketError
  // (or std::invalid_argument for a bad or unresolvable address). The
  // listening descriptor, and every one it accepts, is close-on-exec.
  void bind(std::string_view address);
  // The bound port (useful after binding port 0).
  std::uint16_t port() const;

  // Accepts and serves connections until shutdown() fires, then waits for the
  // requests in progress to finish, drain_timeout at most, and returns. Call
  // once, after bind().
  asio::awaitable<void> serve();

  // Stops accepting, closes idle connections and lets requests in progress
  // finish (see drain_timeout). Thread-safe; only the first call has an effect.
  void shutdown();
  // A callable that fires shutdown(); stays safe to call after the server is gone.
  std::function<void()> shutdown_trigger();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace morvane::daemon::api
