// What every socket the daemon opens needs, whoever opens it (the API server
// now, the peer listener and connections later): descriptors that a child
// program (the mount program) does not inherit, and failures shown with the
// system's message alone.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <exception>
#include <string>
#include <tuple>

#include "core/error.h"

namespace morvane::daemon {

namespace asio = boost::asio;

// A failed socket operation. what() is the system's message only, such as
// "Address already in use": Boost's own text adds where in its headers the
// call failed, which means nothing to a user.
class SocketError : public core::Error {
 public:
  explicit SocketError(const boost::system::error_code& ec) : Error(ec.message()), code_(ec) {}
  const boost::system::error_code& code() const { return code_; }

 private:
  boost::system::error_code code_;
};

// The text of an error for a user or a log: the system's message for a
// Boost system error, what() for anything else.
std::string error_text(const std::exception& e);

// Opens `socket` (an acceptor or a socket) for `protocol` with a descriptor
// that is close-on-exec from its creation; Asio's own open leaves it
// inheritable.
void open_close_on_exec(asio::ip::tcp::acceptor& socket, const asio::ip::tcp& protocol,
                        boost::system::error_code& ec);
void open_close_on_exec(asio::ip::tcp::socket& socket, const asio::ip::tcp& protocol,
                        boost::system::error_code& ec);

// Accepts one connection on a listening acceptor, its descriptor
// close-on-exec from its creation (Asio accepts without the flag). The new
// socket runs on `executor`. Errors come back, never thrown; a connection
// that is aborted before it is taken is skipped.
asio::awaitable<std::tuple<boost::system::error_code, asio::ip::tcp::socket>> accept_close_on_exec(
    asio::ip::tcp::acceptor& acceptor, asio::any_io_executor executor);

// Whether a descriptor is marked close-on-exec (false for a closed one).
bool is_close_on_exec(int fd);

}  // namespace morvane::daemon
