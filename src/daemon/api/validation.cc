/*
 * Turns away caller input that must not reach the peer, transfer or mount code, by throwing a 400
 * failure at the first rule broken. A peer address is split into host and port, and a host that
 * reads as a number is judged by its bytes, not its spelling. Virtual paths take two steps: the
 * first strips leading slashes and checks the text, the second works on that result and adds the
 * stricter rules for new names.
 */
#include "daemon/api/validation.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "core/bytes.h"

namespace morvane::daemon::api {

namespace {

constexpr std::string_view kUnusableText =
    "Loopback, link-local, unspecified and multicast addresses are not allowed as peers";
// The cloud instance-metadata host name (24 characters).
constexpr std::string_view kMetadataHost = "metadata.google.internal";

// Needs four readable bytes in network order, the first octet at b[0].
bool ipv4_unusable(const std::uint8_t* b) {
  // 0/8 names this host on this network: never another machine.
  const bool unspecified = b[0] == 0;
  // The upper four bits are fixed for 224 to 239: 239 is 0xEF, and 0xEF & 0xF0 gives 0xE0, which
  // is 224.
  const bool multicast = (b[0] & 0xF0) == 224;
  return b[0] == 127 || unspecified || (b[0] == 169 && b[1] == 254) || multicast;
}

}  // namespace

std::optional<IpAddress> resolve_numeric_host(std::string_view host) {
  // An embedded null would cut the text short at c_str() below, so that "1\0" would be judged as
  // "1".
  if (host.empty() || host.size() > 253 || host.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string text(host);
  addrinfo hints{};
  // With this flag getaddrinfo fails on a host name instead of asking a name server, so the call
  // does not wait on the network.
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(text.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return std::nullopt;
  std::optional<IpAddress> ip;
  if (found->ai_family == AF_INET) {
    ip.emplace();
    const auto* a4 = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    // sin_addr is already in network order, so a plain copy puts the first octet in bytes[0].
    std::memcpy(ip->bytes.data(), &a4->sin_addr, 4);
  } else if (found->ai_family == AF_INET6) {
    ip.emplace();
    ip->v6 = true;
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(found->ai_addr);
    std::memcpy(ip->bytes.data(), &a6->sin6_addr, 16);
  }
  ::freeaddrinfo(found);
  return ip;
}

bool is_unusable_peer_ip(const IpAddress& ip) {
  const auto& b = ip.bytes;
  if (!ip.v6) return ipv4_unusable(b.data());
  const bool zero_prefix = std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; });
  const bool mapped = zero_prefix && b[10] == 0xFF && b[11] == 0xFF;
  // IPv4-compatible ::/96 holds :: and ::1 (0.0.0.0 and 0.0.0.1, both in 0/8).
  const bool compatible = zero_prefix && b[10] == 0 && b[11] == 0;
  // The IPv4 address sits in the last four bytes: ::ffff:7f00:1 ends in 7F 00 00 01 and is judged
  // as 127.0.0.1.
  if (mapped || compatible) return ipv4_unusable(b.data() + 12);
  // Ten bits are fixed, so the second byte may run from 0x80 to 0xBF: febf::1 is link-local,
  // fec0::1 is not.
  const bool link_local = b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
  return link_local || b[0] == 0xFF;
}

void validate_peer_addr(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) throw bad_request("Peer address must be host:port");
  std::string_view host = addr.substr(0, colon);
  std::string_view port_text = addr.substr(colon + 1);

  std::string_view digits = port_text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  bool port_ok = !digits.empty();
  std::uint32_t port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      port_ok = false;
      break;
    }
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    // Stopping here also prevents overflow: the value before each step is at most 65535, so it
    // never exceeds 655359, however many digits are sent.
    if (port > 65535) {
      port_ok = false;
      break;
    }
  }
  if (!port_ok) throw bad_request("Invalid port number");
  if (port < 1024) throw bad_request("Peer port must be >= 1024");

  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  bool host_ok = !host.empty() && host.size() <= 253;
  for (char c : host) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                   c == '.' || c == ':';
    if (!allowed) host_ok = false;
  }
  if (!host_ok) throw bad_request("Invalid peer hostname");

  std::string lower(host);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "localhost" || lower == kMetadataHost) throw bad_request("Address not allowed as peer");

  // Judged as the address the resolver will connect to, so no spelling of
  // this machine ("2130706433", "0x7f000001", "0177.0.0.1", "0") gets in.
  if (auto ip = resolve_numeric_host(lower)) {
    if (is_unusable_peer_ip(*ip)) throw bad_request(std::string(kUnusableText));
    return;
  }
  if (lower.starts_with("127.") || lower.starts_with("::ffff:127.")) {
    throw bad_request("Loopback addresses are not allowed as peers");
  }
}

void validate_local_path(std::string_view path) {
  constexpr std::string_view kPrefix = "/tmp/morvane_";
  if (!path.starts_with(kPrefix)) throw bad_request("local_path must be a morvane temp file under /tmp/");
  // The dots are refused anywhere in the text, so "/tmp/morvane_a..b" fails even though it has no
  // parent component.
  if (path.find("..") != std::string_view::npos || path.find('\0') != std::string_view::npos) {
    throw bad_request("local_path contains illegal characters");
  }
}

void validate_fragment_id(std::string_view id) {
  if (id.empty() || id.size() > 200) throw bad_request("Invalid fragment_id length");
  for (char c : id) {
    const bool ok = core::is_hex_digit(c) || c == '_';
    if (!ok) throw bad_request("fragment_id contains illegal characters");
  }
}

std::string sanitize_virtual_path(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) throw bad_request("Empty virtual path");
  // Measured after the leading slashes are gone, and in bytes, so "/" plus 4096 letters still
  // passes.
  if (path.size() > 4096) throw bad_request("Virtual path too long");
  std::string_view rest = path;
  while (true) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    // Only a whole component counts, so "..." is an ordinary name. Empty components, as in
    // "docs//a/", pass here and are left to validate_new_name.
    if (part == "." || part == "..") throw bad_request("Path traversal detected");
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  // Comes before the loop below, which would also refuse a null byte but report it as a control
  // character.
  if (path.find('\0') != std::string_view::npos) throw bad_request("Path contains null byte");
  for (size_t i = 0; i < path.size(); ++i) {
    auto c = static_cast<unsigned char>(path[i]);
    // C0 controls and DEL, and C1 controls (U+0080..U+009F, encoded C2 80..C2 9F).
    bool c1 = c == 0xC2 && i + 1 < path.size() && static_cast<unsigned char>(path[i + 1]) >= 0x80 &&
              static_cast<unsigned char>(path[i + 1]) <= 0x9F;
    if (c < 0x20 || c == 0x7F || c1) throw bad_request("Path contains control characters");
  }
  return std::string(path);
}

void validate_new_name(std::string_view path) {
  // Tested before the double slash, so "a/b//" is reported for its ending.
  if (path.ends_with('/')) throw bad_request("Path ends with a slash");
  if (path.find("//") != std::string_view::npos) throw bad_request("Path contains an empty component");
  for (std::string_view rest = path; !rest.empty();) {
    const size_t slash = rest.find('/');
    if (rest.substr(0, slash).size() > kMaxNameBytes) {
      throw bad_request("Path component longer than 255 bytes");
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace morvane::daemon::api
