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
  explicit TcpTransport(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  awaitable<StreamPtr> connect(std::string addr, std::optional<Duration> bound) override;
  awaitable<std::unique_ptr<Listener>> listen(std::string addr) override;

 private:
  asio::any_io_executor ex_;
};

}  // namespace morvane::daemon::p2p
