/*
 * Creates TCP sockets through raw system calls so that close-on-exec is set in the same call that
 * creates the descriptor, then hands the descriptor to Asio. Both open overloads share one
 * template; accepting alternates between a non-blocking accept and an awaited readiness event.
 * Until assign() succeeds, the raw descriptor belongs to this code and is closed here on failure.
 */
#include "daemon/runtime/sockets.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>

namespace morvane::daemon {
namespace {

using boost::system::error_code;
using tcp = asio::ip::tcp;

error_code system_error_code(int err) { return error_code(err, boost::system::system_category()); }

template <class Socket>
void open_with_flag(Socket& socket, const tcp& protocol, error_code& ec) {
  const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) {
    ec = system_error_code(errno);
    return;
  }
  socket.assign(protocol, fd, ec);
  // A failed assign() leaves the descriptor unowned, so it has to be closed here or it would leak.
  if (ec) ::close(fd);
}

}  // namespace

std::string error_text(const std::exception& e) {
  if (const auto* se = dynamic_cast<const boost::system::system_error*>(&e)) return se->code().message();
  return e.what();
}

void open_close_on_exec(tcp::acceptor& socket, const tcp& protocol, error_code& ec) {
  open_with_flag(socket, protocol, ec);
}

void open_close_on_exec(tcp::socket& socket, const tcp& protocol, error_code& ec) {
  open_with_flag(socket, protocol, ec);
}

asio::awaitable<std::tuple<error_code, tcp::socket>> accept_close_on_exec(tcp::acceptor& acceptor,
                                                                           asio::any_io_executor executor) {
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  tcp::socket socket(executor);
  error_code ec;
  // The listening descriptor must not block: readiness is awaited below.
  acceptor.native_non_blocking(true, ec);
  if (ec) co_return std::make_tuple(ec, std::move(socket));
  for (;;) {
    // Accept is tried before waiting, so a connection already queued is taken at once; only EAGAIN
    // leads to the wait below.
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      const auto local = acceptor.local_endpoint(ec);
      if (!ec) socket.assign(local.protocol(), fd, ec);
      if (ec) ::close(fd);
      co_return std::make_tuple(ec, std::move(socket));
    }
    const int err = errno;
    if (err == EINTR || err == ECONNABORTED) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) co_return std::make_tuple(system_error_code(err), std::move(socket));
    std::tie(ec) = co_await acceptor.async_wait(tcp::acceptor::wait_read, kTuple);
    if (ec) co_return std::make_tuple(ec, std::move(socket));
  }
}

bool is_close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  // The sign test matters: fcntl's failure value -1 has all bits set, so the mask alone would
  // report a closed descriptor as marked.
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

}  // namespace morvane::daemon
