// Peer connections over real TCP (Asio). Every socket is created
// close-on-exec (the daemon starts child programs); IPv6 listeners set
// IPV6_V6ONLY, so an IPv4 listener on the same port stays separate; accepted
// sockets get TCP keep-alive on request (Stream::set_keep_alive).
#pragma once

#include <memory>

#include "daemon/p2p/transport.h"

namespace morvane::daemon::p2p {

class TcpTransport : public Transport {
 public:
  // Sockets on `ex`, time bounds on `clock`, host names resolved on
  // `blocking` (the blocking pool).
  TcpTransport(asio::any_io_executor ex, Clock& clock, asio::any_io_executor blocking)
      : ex_(std::move(ex)), clock_(clock), blocking_(std::move(blocking)) {}

  awaitable<StreamPtr> connect(std::string addr, std::optional<Duration> bound) override;
  awaitable<std::unique_ptr<Listener>> listen(std::string addr) override;
  Clock& clock() const override { return clock_; }

 private:
  asio::any_io_executor ex_;
  Clock& clock_;
  asio::any_io_executor blocking_;
};

}  // namespace morvane::daemon::p2p
