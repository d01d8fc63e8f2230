/*
 * Splits textual peer addresses into host and port, and derives from them a peer's HTTP API URL,
 * one port above its peer port, or the bare port. Both go through the same port parser and differ
 * on failure: URL derivation gives nothing, the port lookup falls back to 7474. No state is kept
 * between calls.
 */
#include "daemon/p2p/peer_address.h"

#include <fmt/format.h>

#include <array>
#include <cctype>

#include "daemon/logging/logging.h"

namespace morvane::daemon {
namespace {

// The well-known instance-metadata host name of a public cloud (24 chars).
constexpr std::string_view kMetadataHost = "metadata.google.internal";

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::optional<uint16_t> parse_u16(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Five digits keep the sum at 99999 or less, so it cannot overflow before the range check;
  // "00080" parses as 80, while "000080" is refused for its length.
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

std::optional<std::string> derive_peer_api_url(std::string_view addr) {
  auto log = logger(kTargetDaemon);
  std::string_view host, port;
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // Covers "[fe80::1]" with no port, so the substr for the port never starts past the end.
    if (close + 1 >= addr.size() || addr[close + 1] != ':') return std::nullopt;
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  if (host.empty() || host.size() > 253) {
    log->warn("Rejected peer address with invalid host: {}", addr);
    return std::nullopt;
  }
  // Keeps characters such as '/', '@' and '%' out of the URL built below.
  for (char c : host) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == ':')) {
      log->warn("Rejected peer address with invalid host characters: {}", addr);
      return std::nullopt;
    }
  }
  // Lowercase serves the comparison only; the URL keeps the host's own spelling.
  const std::string h = lower(host);
  static constexpr std::array<std::string_view, 7> refused = {
      "::1", "::", "0.0.0.0", "localhost", "127.0.0.1", "169.254.169.254", kMetadataHost};
  bool bad = h.rfind("127.", 0) == 0 || h.rfind("::ffff:127.", 0) == 0;
  for (auto r : refused) bad = bad || h == r;
  if (bad) {
    log->warn("Rejected loopback/metadata peer address: {}", addr);
    return std::nullopt;
  }
  auto p = parse_u16(port);
  // 65535 has no port above it; 65534 is the highest that works and gives 65535.
  if (!p || *p == 65535) return std::nullopt;
  if (host.find(':') != std::string_view::npos) {
    return fmt::format("http://[{}]:{}", host, *p + 1);
  }
  return fmt::format("http://{}:{}", host, *p + 1);
}

bool is_not_loopback_address(const boost::asio::ip::address& addr) {
  const std::string text = addr.to_string();
  return !(text.rfind("127.", 0) == 0 || text == "::1");
}

std::string p2p_address(std::string_view listen_arg, const Config& config) {
  if (listen_arg == "0.0.0.0:7474") {
    return fmt::format("{}:{}", config.node.listen_host, config.node.listen_port);
  }
  return std::string(listen_arg);
}

uint16_t peer_port_of(std::string_view p2p_addr) {
  auto colon = p2p_addr.rfind(':');
  auto text = colon == std::string_view::npos ? p2p_addr : p2p_addr.substr(colon + 1);
  // A parsed 0 is returned as 0; only a failed parse gives 7474.
  return parse_u16(text).value_or(7474);
}

}  // namespace morvane::daemon
