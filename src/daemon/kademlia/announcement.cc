/*
 * Decides whether an announcement comes from the node it names by comparing the sender's IP with
 * the announced hosts as 16-byte values.
 */
#include "daemon/kademlia/announcement.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "daemon/p2p/transport.h"

namespace morvane::daemon::kademlia {

namespace {

// An IP address as 16 bytes, IPv4 in its mapped form, so both spellings of
// one address compare equal.
std::optional<std::array<uint8_t, 16>> ip_bytes(std::string_view text) {
  // `inet_pton` needs a terminated string, which a view does not promise.
  const std::string s(text);
  std::array<uint8_t, 16> out{};
  if (::inet_pton(AF_INET6, s.c_str(), out.data()) == 1) return out;
  out[10] = out[11] = 0xFF;
  if (::inet_pton(AF_INET, s.c_str(), out.data() + 12) == 1) return out;
  return std::nullopt;
}

bool is_loopback(const std::array<uint8_t, 16>& a) {
  static const std::array<uint8_t, 16> v6_loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const bool mapped = a[10] == 0xFF && a[11] == 0xFF &&
                      std::all_of(a.begin(), a.begin() + 10, [](uint8_t b) { return b == 0; });
  // Covers `::1` and every mapped IPv4 address whose first byte is 127.
  return a == v6_loopback || (mapped && a[12] == 127);
}

}  // namespace

bool announcement_names_sender(const core::NodeAnnouncement& a, std::string_view sender_ip) {
  const auto sender = ip_bytes(sender_ip);
  if (!sender) return false;
  if (is_loopback(*sender)) return true;
  for (const auto& addr : a.addrs) {
    const auto hp = p2p::split_host_port(addr);
    if (!hp) continue;
    // Ports are not compared, because a request may leave from another port than the announced
    // one. Host names do not parse as an IP and are never resolved, so they cannot match.
    if (const auto host = ip_bytes(hp->host); host && *host == *sender) return true;
  }
  return false;
}

}  // namespace morvane::daemon::kademlia
