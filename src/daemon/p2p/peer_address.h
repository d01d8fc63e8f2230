// Peer addresses: a peer's API URL, the peer listener's address and port, the
// peer-id-to-address map.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/config/config.h"

namespace morvane::daemon {

// The URL of a peer's HTTP API ("http://host:port+1"), or nothing when the
// address is malformed or names a loopback, unspecified or metadata host.
std::optional<std::string> derive_peer_api_url(std::string_view addr);

// Peer id -> address over records carrying `peer_id` and `addr`; records with
// an empty field are skipped and a later record wins.
template <class Records>
std::map<std::string, std::string> build_peer_addr_map(const Records& records) {
  std::map<std::string, std::string> m;
  for (const auto& r : records) {
    if (!r.peer_id.empty() && !r.addr.empty()) m[r.peer_id] = r.addr;
  }
  return m;
}

bool is_not_loopback_address(const boost::asio::ip::address& addr);

// The peer listener's address: the configured listen_host:listen_port when
// `listen_arg` is the default "0.0.0.0:7474", else `listen_arg` unchanged.
std::string p2p_address(std::string_view listen_arg, const Config& config);

// The port after the last ':' (the whole text when there is none), 7474 when
// it is not a decimal number up to 65535 (a leading '+' is allowed).
uint16_t peer_port_of(std::string_view p2p_addr);

// Parses a decimal u16 with an optional leading '+'.
std::optional<uint16_t> parse_u16(std::string_view text);

}  // namespace morvane::daemon
