/*
 * Speaks the peer protocol over TCP from either end: a blocking client that sends requests and
 * reads replies, and a server that answers through a script. Both use frames of a four-byte
 * little-endian length followed by the serialized message. The server has one accepting thread and
 * one thread per connection; these record requests under a mutex and watch a shared stop flag. The
 * script runs outside that mutex, possibly on several threads at once, so state it shares needs
 * its own locking.
 */
#include "testing/peer_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace morvane::testing {
namespace {

sockaddr_in ipv4(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  // Only numeric dotted addresses pass; a host name throws.
  if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) throw std::runtime_error("not an IPv4 address: " + ip);
  return a;
}

}  // namespace

std::string frame_head(uint32_t length) {
  std::string head(4, '\0');
  // Lowest byte first: 300 is 0x012C and becomes 2C 01 00 00.
  for (int i = 0; i < 4; ++i) head[i] = static_cast<char>(length >> (8 * i));
  return head;
}

std::string peer_frame(const core::P2pMessage& m) {
  const core::Bytes body = core::serialize_p2p_message(m);
  return frame_head(static_cast<uint32_t>(body.size())) + std::string(body.begin(), body.end());
}

PeerClient::PeerClient(const std::string& ip, uint16_t port, const std::string& source_ip, int bound_secs) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  // The bound applies to each socket call, not to a whole message, so a slow peer can stretch a
  // read beyond it. Zero seconds would mean no timeout.
  const timeval bound{bound_secs, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  if (!source_ip.empty()) {
    // Port 0 lets the kernel choose the source port.
    const sockaddr_in from = ipv4(source_ip, 0);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd_);
      throw std::runtime_error("cannot bind to " + source_ip);
    }
  }
  const sockaddr_in to = ipv4(ip, port);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd_);
    throw std::runtime_error("connect to " + ip + ":" + std::to_string(port) + " failed");
  }
}

PeerClient::~PeerClient() { ::close(fd_); }

bool PeerClient::send_raw(std::string_view bytes) {
  for (size_t sent = 0; sent < bytes.size();) {
    // MSG_NOSIGNAL turns a closed connection into an error return; otherwise SIGPIPE could end the
    // test program. A send may take only part of the bytes, hence the loop.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool PeerClient::receive(uint8_t* out, size_t n) {
  for (size_t got = 0; got < n;) {
    const ssize_t r = ::recv(fd_, out + got, n - got, 0);
    // Zero is an orderly close, negative an error or the timeout. Bytes already taken are not put
    // back, so after a failure inside a frame the stream is out of step.
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

std::optional<core::P2pMessage> PeerClient::read_reply() {
  uint8_t head[4];
  if (!receive(head, 4)) return std::nullopt;
  // Widened before shifting, since a top byte of 0x80 or more would overflow an int. 2C 01 00 00
  // gives 44 + 256 = 300.
  const size_t length = static_cast<size_t>(head[0]) | static_cast<size_t>(head[1]) << 8 |
                        static_cast<size_t>(head[2]) << 16 | static_cast<size_t>(head[3]) << 24;
  // Checked before the buffer is allocated, so a bogus length cannot claim up to 4 GiB.
  if (length > (size_t{64} << 20)) return std::nullopt;
  core::Bytes body(length);
  if (!receive(body.data(), body.size())) return std::nullopt;
  try {
    return core::deserialize_p2p_message(body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

core::P2pMessage PeerClient::ask(const core::P2pMessage& request) {
  if (!send_raw(peer_frame(request))) throw std::runtime_error("send failed");
  auto reply = read_reply();
  if (!reply) throw std::runtime_error("no reply within the bound");
  return std::move(*reply);
}

// Discards pending data until the stream ends, so unread replies are lost. A timeout returns
// false, a reset true.
bool PeerClient::closed_by_peer() {
  char sink[4096];
  for (;;) {
    const ssize_t r = ::recv(fd_, sink, sizeof sink, 0);
    if (r == 0) return true;
    if (r < 0) return errno == ECONNRESET;
  }
}

PeerServer::PeerServer(const std::string& ip, uint16_t port, Script script) : script_(std::move(script)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in at = ipv4(ip, port);
  if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::listen(listen_fd_, 16) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("cannot listen on " + ip + ":" + std::to_string(port));
  }
  // Started last: an earlier throw leaves no running thread, and clients can connect once the
  // constructor returns.
  acceptor_ = std::thread([this] { serve(); });
}

PeerServer::~PeerServer() {
  stop_ = true;
  // The acceptor is joined first because it alone adds to threads_; after that the vector can be
  // walked without a lock.
  acceptor_.join();
  ::close(listen_fd_);
  for (auto& t : threads_) t.join();
}

std::vector<core::P2pMessage> PeerServer::received() {
  std::lock_guard g(m_);
  return received_;
}

void PeerServer::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit is how often stop_ is looked at while no client connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) threads_.emplace_back([this, fd] { answer(fd); });
  }
}

void PeerServer::answer(int fd) {
  auto receive = [&](uint8_t* out, size_t n) {
    for (size_t got = 0; got < n;) {
      pollfd p{fd, POLLIN, 0};
      // Polling instead of blocking in recv lets the destructor finish while a client stays
      // connected but idle.
      if (stop_ || ::poll(&p, 1, 50) < 0) return false;
      // Hang-ups and errors go on to recv, whose result ends the loop; a plain timeout polls
      // again.
      if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t r = ::recv(fd, out + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  };
  for (;;) {
    uint8_t head[4];
    if (!receive(head, 4)) break;
    const size_t length = static_cast<size_t>(head[0]) | static_cast<size_t>(head[1]) << 8 |
                          static_cast<size_t>(head[2]) << 16 | static_cast<size_t>(head[3]) << 24;
    if (length > (size_t{32} << 20)) break;
    core::Bytes body(length);
    if (!receive(body.data(), body.size())) break;
    core::P2pMessage request;
    try {
      request = core::deserialize_p2p_message(body);
    } catch (const std::exception&) {
      break;
    }
    {
      std::lock_guard g(m_);
      // Recorded before the script runs, so a test holding the reply already finds its request in
      // received().
      received_.push_back(request);
    }
    const auto reply = script_(request);
    // No reply from the script means silence: the connection stays open and the next request is
    // read.
    if (!reply) continue;
    const std::string frame = peer_frame(*reply);
    if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) break;
  }
  ::close(fd);
}

}  // namespace morvane::testing
