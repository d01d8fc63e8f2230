/*
 * Finds the address this node is seen under by sending a STUN Binding request to one server after
 * another until one gives a usable answer. `probe_external_address` takes the server list from the
 * config and hands it to `query_stun_external_addr`, which runs one socket exchange per server and
 * has `parse_binding_answer` read the datagram that comes back. Each exchange makes a random
 * transaction id that ties the answer to the request and also unmasks IPv6 addresses, so building
 * and parsing must be given the same one.
 */
#include "daemon/discovery/stun.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/bytes.h"
#include "daemon/discovery/discovery.h"
#include "daemon/logging/logging.h"
#include "daemon/p2p/transport.h"

namespace morvane::daemon::discovery {

namespace {

// Reads two bytes in network order, high byte first, so F5 23 gives 0xF523. The caller must make
// sure that `at + 1` lies inside the span.
uint16_t be16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

std::string format_v4(const uint8_t* a, uint16_t port) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, a, text, sizeof text);
  return std::string(text) + ":" + std::to_string(port);
}

std::string format_v6(const uint8_t* a, uint16_t port) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, a, text, sizeof text);
  return "[" + std::string(text) + "]:" + std::to_string(port);
}

constexpr uint16_t kMappedAddress = 0x0001;
constexpr uint16_t kXorMappedAddress = 0x0020;

// One attribute's address, or nothing when its family is not one we read.
// `v` is the attribute's value, `len` its declared length (at least 8).
std::optional<std::string> mapped_address(std::span<const uint8_t> v, size_t len) {
  if (v[1] != 0x01) return std::nullopt;
  return format_v4(v.data() + 4, be16(v, 2));
}

// Undoes the XOR that the server applied to port and address. The port is masked with the upper
// half of the cookie: 0xF523 ^ 0x2112 is 0xD431, port 54321.
std::optional<std::string> xor_mapped_address(std::span<const uint8_t> v, size_t len,
                                              const TransactionId& id) {
  const uint16_t port = be16(v, 2) ^ static_cast<uint16_t>(kStunMagicCookie >> 16);
  // The mask is the four cookie bytes followed by the 12-byte id. IPv4 uses the cookie part alone,
  // while IPv6 needs all 16 bytes.
  uint8_t mask[16] = {0x21, 0x12, 0xA4, 0x42};
  std::copy(id.begin(), id.end(), mask + 4);
  uint8_t addr[16];
  if (v[1] == 0x01) {
    for (int i = 0; i < 4; ++i) addr[i] = v[4 + i] ^ mask[i];
    return format_v4(addr, port);
  }
  // An IPv6 value takes 4 bytes up to the port and 16 of address. The caller has checked for 8
  // only, so the longer length is checked here before reading.
  if (v[1] == 0x02 && len >= 20) {
    for (int i = 0; i < 16; ++i) addr[i] = v[4 + i] ^ mask[i];
    return format_v6(addr, port);
  }
  return std::nullopt;
}

// A UDP socket closed when it goes out of scope.
struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// One server's exchange: the answer it gave, or nothing on any failure.
StunAnswer ask_server(const std::string& server, std::chrono::milliseconds timeout) {
  const auto hp = p2p::split_host_port(server);
  if (!hp) return {};
  Socket s;
  s.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s.fd < 0) return {};
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return {};
  // Splits the milliseconds for the socket option: 2500 becomes 2 s and 500000 µs. A zero timeval
  // would mean waiting without limit.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
  if (::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return {};

  addrinfo hints{};
  hints.ai_family = AF_INET;  // the socket is IPv4
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(hp->host.c_str(), std::to_string(hp->port).c_str(), &hints, &found) != 0) return {};
  bool connected = false;
  // Connecting a UDP socket sends nothing. It fixes the peer, so `send` needs no address and
  // `recv` takes datagrams from that peer alone.
  for (auto* a = found; a && !connected; a = a->ai_next) {
    connected = ::connect(s.fd, a->ai_addr, a->ai_addrlen) == 0;
  }
  ::freeaddrinfo(found);
  if (!connected) return {};

  const auto id = core::random_array<12>();
  const auto request = build_binding_request(id);
  if (::send(s.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return {};
  }
  std::array<uint8_t, kStunAnswerBuffer> buf{};
  // There is a single receive, so the first datagram settles this server's result; a timeout
  // returns -1 and counts as Nothing.
  const ssize_t n = ::recv(s.fd, buf.data(), buf.size(), 0);
  if (n <= 0) return {};
  return parse_binding_answer(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)), id);
}

}  // namespace

std::array<uint8_t, kStunHeaderSize> build_binding_request(const TransactionId& id) {
  std::array<uint8_t, kStunHeaderSize> r{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  std::copy(id.begin(), id.end(), r.begin() + 8);
  return r;
}

StunAnswer parse_binding_answer(std::span<const uint8_t> b, const TransactionId& id) {
  StunAnswer out;
  const size_t n = std::min(b.size(), kStunAnswerBuffer);
  if (n < kStunHeaderSize) return out;
  if (b[0] != 0x01 || b[1] != 0x01) {
    out.kind = StunAnswer::Kind::WrongType;
    out.type[0] = b[0];
    out.type[1] = b[1];
    return out;
  }
  if (!std::equal(id.begin(), id.end(), b.begin() + 8)) return out;
  const size_t declared = be16(b, 2);
  // The declared length leaves out the header. Below 4 it has no room for an attribute header, and
  // beyond the received bytes it means a cut-off answer.
  if (declared < 4 || n < kStunHeaderSize + declared) return out;
  const size_t end = kStunHeaderSize + declared;
  size_t p = kStunHeaderSize;
  while (p + 4 <= end) {
    const uint16_t type = be16(b, p);
    const size_t len = be16(b, p + 2);
    if (p + 4 + len > n) break;
    const auto value = b.subspan(p + 4, len);
    if (type == kMappedAddress || type == kXorMappedAddress) {
      if (len < 8) break;
      auto found = type == kMappedAddress ? mapped_address(value, len) : xor_mapped_address(value, len, id);
      if (found) {
        out.kind = StunAnswer::Kind::Address;
        out.address = std::move(*found);
        return out;
      }
    }
    // Values are padded to a multiple of 4 that the length field does not count: a length of 5
    // occupies 8 bytes, so the step is 12.
    p += 4 + (len + 3) / 4 * 4;
  }
  return out;
}

std::optional<std::string> query_stun_external_addr(const StunOptions& options) {
  for (const auto& server : options.servers) {
    auto answer = ask_server(server, options.read_timeout);
    if (answer.kind == StunAnswer::Kind::Address) return std::move(answer.address);
    if (answer.kind == StunAnswer::Kind::WrongType) {
      logger(kTargetKademlia)->warn("STUN: unexpected message type {:02x}{:02x}", answer.type[0], answer.type[1]);
    }
  }
  return std::nullopt;
}

void probe_external_address(ConfigStore& config, Discovery& found_at, std::chrono::milliseconds read_timeout) {
  StunOptions options;
  // Copied out first, so the config read is over before the network waits begin.
  options.servers = config.read([](const Config& c) { return c.discovery.effective_stun_servers(); });
  options.read_timeout = read_timeout;
  auto log = logger(kTargetDaemon);
  auto found = query_stun_external_addr(options);
  // A failed probe returns before touching `found_at`, which keeps whatever address it had.
  if (!found) {
    log->info("STUN: could not determine external address (behind symmetric NAT or no connectivity)");
    return;
  }
  log->info("STUN: external address = {}", *found);
  found_at.set_external_addr(std::move(*found));
}

}  // namespace morvane::daemon::discovery

namespace morvane::daemon {

void probe_stun_task(discovery::Deps deps) { discovery::probe_external_address(deps.config, deps.discovery); }

}  // namespace morvane::daemon
