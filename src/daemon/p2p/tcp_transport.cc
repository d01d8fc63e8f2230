#include "daemon/p2p/tcp_transport.h"

#include <netdb.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace morvane::daemon::p2p {
namespace {

using tcp = asio::ip::tcp;
using boost::system::error_code;
using boost::system::system_error;

IoErrorKind kind_of(const error_code& ec) {
  namespace err = asio::error;
  if (ec == err::eof) return IoErrorKind::UnexpectedEof;
  if (ec == err::connection_refused) return IoErrorKind::ConnectionRefused;
  if (ec == err::connection_reset || ec == err::broken_pipe || ec == err::connection_aborted)
    return IoErrorKind::ConnectionReset;
  if (ec == err::timed_out) return IoErrorKind::TimedOut;
  if (ec == err::address_in_use || ec == err::no_descriptors || ec == err::no_buffer_space ||
      ec == err::no_memory || ec == err::access_denied)
    return IoErrorKind::LocalResource;
  if (ec.category() == boost::system::system_category() &&
      (ec.value() == EADDRNOTAVAIL || ec.value() == ENFILE))
    return IoErrorKind::LocalResource;
  return IoErrorKind::Other;
}

// The display text of a socket error, as the system words it.
IoError io_error(const error_code& ec) {
  std::string text = ec.message();
  if (ec.category() == boost::system::system_category() && ec.value() > 0) {
    text = std::strerror(ec.value());
  }
  return IoError(kind_of(ec), std::move(text));
}

IoError errno_error(int err) {
  return io_error(error_code(err, boost::system::system_category()));
}

std::string endpoint_text(const tcp::endpoint& ep) {
  return join_host_port(ep.address().to_string(), ep.port());
}

// A new socket of the endpoint's family, created close-on-exec.
int new_socket(const tcp::endpoint& ep) {
  const int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw errno_error(errno);
  return fd;
}

class TcpStream final : public Stream {
 public:
  TcpStream(tcp::socket socket, Clock& clock) : socket_(std::move(socket)), clock_(clock) {
    error_code ec;
    auto remote = socket_.remote_endpoint(ec);
    if (!ec) {
      remote_ip_ = remote.address().to_string();
      remote_port_ = remote.port();
      remote_ = endpoint_text(remote);
    }
    auto local = socket_.local_endpoint(ec);
    if (!ec) local_ = endpoint_text(local);
    socket_.set_option(tcp::no_delay(true), ec);  // frames go out whole; no need to wait
    // Made so already; reads and writes call the socket directly and must
    // never block a worker.
    socket_.non_blocking(true, ec);
  }
  ~TcpStream() override {
    error_code ec;
    socket_.close(ec);
  }

  // A read takes what the socket holds directly, kDirectReadsInARow times
  // in a row at most; then, or when nothing is there, it goes through asio,
  // whose completion passes through the scheduler's queue, so a peer that
  // keeps its side full still lets the other tasks of this thread run. asio
  // also tries again under the reactor's lock before it waits, so data that
  // comes meanwhile is never missed.
  awaitable<size_t> read_some(std::span<uint8_t> buf) override {
    if (direct_reads_ < kDirectReadsInARow) {
      for (;;) {
        const ssize_t n = ::recv(socket_.native_handle(), buf.data(), buf.size(), 0);
        if (n > 0) {
          ++direct_reads_;
          co_return static_cast<size_t>(n);
        }
        if (n == 0) co_return 0;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) throw errno_error(errno);
        break;
      }
    }
    direct_reads_ = 0;
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                     asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return 0;
    if (ec == asio::error::operation_aborted) throw system_error(ec);
    if (ec) throw io_error(ec);
    co_return n;
  }

  // A write goes to the socket directly, as much as it takes, and waits on
  // the reactor only when it is full: asio's composed write sends at most
  // 64 KiB at a time and hands every piece's completion back through the
  // scheduler's queue, which held each connection to a few tens of MB/s
  // with many of them open at once. A write is bounded by its message, and
  // the next message waits for a read, so no peer keeps the thread.
  awaitable<void> write_all(std::span<const core::ByteView> parts) override {
    std::vector<iovec> iov;
    iov.reserve(parts.size());
    for (auto p : parts) {
      if (!p.empty()) iov.push_back(iovec{const_cast<uint8_t*>(p.data()), p.size()});
    }
    size_t first = 0;  // the first part not yet sent whole
    while (first < iov.size()) {
      msghdr msg{};
      msg.msg_iov = iov.data() + first;
      msg.msg_iovlen = std::min<size_t>(iov.size() - first, IOV_MAX);
      ssize_t n = ::sendmsg(socket_.native_handle(), &msg, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) throw errno_error(errno);
        // Full: asio's own send tries again and, failing, waits, both under
        // the reactor's lock for this socket, so room that comes meanwhile
        // is never missed (a bare wait queued after the failed send could
        // miss the one wake-up the kernel gives).
        auto sending = send_when_room(iov, first);
        n = static_cast<ssize_t>(co_await std::move(sending));
      }
      if (n == 0) throw IoError::write_zero();
      auto sent = static_cast<size_t>(n);
      while (first < iov.size() && sent >= iov[first].iov_len) sent -= iov[first++].iov_len;
      if (sent > 0) {
        iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + sent;
        iov[first].iov_len -= sent;
      }
    }
  }

  // shutdown() alone is safe while another task reads or writes on the
  // socket; the descriptor itself is released when the stream is dropped.
  void close() override {
    if (closed_.exchange(true)) return;
    ::shutdown(socket_.native_handle(), SHUT_RDWR);
  }

  std::string remote_address() const override { return remote_; }
  std::string local_address() const override { return local_; }
  std::string remote_ip() const override { return remote_ip_; }
  uint16_t remote_port() const override { return remote_port_; }

  void set_keep_alive(bool on) override {
    error_code ec;
    socket_.set_option(asio::socket_base::keep_alive(on), ec);  // best effort
  }

  Clock& clock() const override { return clock_; }

  // The socket's receive low-water mark: the kernel reports it readable once
  // that many bytes are queued (or at the end of the stream, or on an
  // error). A read still takes whatever is queued when it starts.
  void expect_bytes(size_t bytes) override {
    const int mark = static_cast<int>(std::clamp<size_t>(bytes, 1, kMaxLowWater));
    if (mark == low_water_) return;
    if (::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark) == 0) {
      low_water_ = mark;
    }
  }

 private:
  // Sends what the socket takes of the parts from `first` on, waiting for
  // room; returns the bytes sent.
  awaitable<size_t> send_when_room(const std::vector<iovec>& iov, size_t first) {
    std::vector<asio::const_buffer> bufs;
    const size_t end = std::min(iov.size(), first + kPartsPerSend);
    bufs.reserve(end - first);
    for (size_t i = first; i < end; ++i) bufs.emplace_back(iov[i].iov_base, iov[i].iov_len);
    auto [ec, n] = co_await socket_.async_write_some(bufs, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw system_error(ec);
    if (ec) throw io_error(ec);
    co_return n;
  }

  // Reads taken without passing through the scheduler's queue before one
  // that does.
  static constexpr int kDirectReadsInARow = 16;
  int direct_reads_ = 0;

  // asio sends at most this many buffers at once.
  static constexpr size_t kPartsPerSend = 64;

  // Wakes for a large frame come every quarter MiB at most.
  static constexpr size_t kMaxLowWater = 256 * 1024;
  tcp::socket socket_;
  Clock& clock_;
  int low_water_ = 1;
  std::atomic<bool> closed_{false};
  std::string remote_, local_, remote_ip_;
  uint16_t remote_port_ = 0;
};

class TcpListener final : public Listener {
 public:
  TcpListener(tcp::acceptor acceptor, Clock& clock) : acceptor_(std::move(acceptor)), clock_(clock) {
    error_code ec;
    auto ep = acceptor_.local_endpoint(ec);
    if (!ec) local_ = endpoint_text(ep);
  }

  // Waits for readiness, then accept4 with close-on-exec, so no descriptor
  // leaks into a child started meanwhile.
  awaitable<StreamPtr> accept() override {
    for (;;) {
      auto [ec] = co_await acceptor_.async_wait(tcp::acceptor::wait_read,
                                                asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) throw system_error(ec);
      if (ec) throw io_error(ec);
      const int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr,
                               SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
          continue;
        throw errno_error(errno);
      }
      tcp::socket socket(acceptor_.get_executor());
      error_code aec;
      socket.assign(acceptor_.local_endpoint(aec).protocol(), fd, aec);
      if (aec) {
        ::close(fd);
        throw io_error(aec);
      }
      co_return std::make_shared<TcpStream>(std::move(socket), clock_);
    }
  }

  std::string local_address() const override { return local_; }
  void close() override {
    error_code ec;
    acceptor_.close(ec);
  }

 private:
  tcp::acceptor acceptor_;
  Clock& clock_;
  std::string local_;
};

// Resolution of "host:port": numeric hosts at once, names on the blocking
// pool (so a bound can stop waiting for a slow resolver).
awaitable<std::vector<tcp::endpoint>> resolve(const std::string& addr, asio::any_io_executor blocking) {
  auto hp = split_host_port(addr);
  if (!hp) throw IoError(IoErrorKind::NotResolved, "invalid socket address");
  error_code ec;
  auto ip = asio::ip::make_address(hp->host, ec);
  if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(ip, hp->port)};

  using Channel = asio::experimental::concurrent_channel<void(error_code, std::vector<tcp::endpoint>)>;
  auto ex = co_await asio::this_coro::executor;
  auto channel = std::make_shared<Channel>(ex, 1);
  asio::post(blocking, [channel, host = hp->host, port = hp->port] {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    std::vector<tcp::endpoint> out;
    if (rc == 0) {
      for (auto* ai = res; ai; ai = ai->ai_next) {
        tcp::endpoint ep;
        if (ai->ai_addrlen <= ep.capacity()) {
          std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
          ep.port(port);
          out.push_back(ep);
        }
      }
      ::freeaddrinfo(res);
    }
    channel->try_send(error_code(), std::move(out));
  });
  auto [rec, eps] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
  if (rec) throw system_error(rec);
  co_return eps;
}

awaitable<StreamPtr> connect_unbounded(asio::any_io_executor ex, asio::any_io_executor blocking, Clock& clock,
                                       std::string addr) {
  const auto endpoints = co_await resolve(addr, std::move(blocking));
  if (endpoints.empty()) throw IoError::not_resolved();
  std::optional<IoError> last;
  for (const auto& ep : endpoints) {
    tcp::socket socket(ex);
    const int fd = new_socket(ep);
    error_code ec;
    socket.assign(ep.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      last = io_error(ec);
      continue;
    }
    auto [cec] = co_await socket.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    if (cec == asio::error::operation_aborted) throw system_error(cec);
    if (!cec) co_return std::make_shared<TcpStream>(std::move(socket), clock);
    last = io_error(cec);
  }
  throw *last;
}

}  // namespace

awaitable<StreamPtr> TcpTransport::connect(std::string addr, std::optional<Duration> bound) {
  auto op = connect_unbounded(ex_, blocking_, clock_, std::move(addr));
  if (!bound) co_return co_await std::move(op);
  co_return co_await run_until(clock_, std::move(op), clock_.now() + *bound, "connection timed out");
}

awaitable<std::unique_ptr<Listener>> TcpTransport::listen(std::string addr) {
  const auto endpoints = co_await resolve(addr, blocking_);
  if (endpoints.empty()) throw IoError::not_resolved();
  std::optional<IoError> last;
  for (const auto& ep : endpoints) {
    const int fd = new_socket(ep);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ep.address().is_v6()) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (::bind(fd, ep.data(), ep.size()) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      last = errno_error(errno);
      ::close(fd);
      continue;
    }
    tcp::acceptor acceptor(ex_);
    error_code ec;
    acceptor.assign(ep.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      last = io_error(ec);
      continue;
    }
    co_return std::make_unique<TcpListener>(std::move(acceptor), clock_);
  }
  throw *last;
}

}  // namespace morvane::daemon::p2p
