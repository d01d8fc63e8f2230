// The external-address probe: one STUN Binding request (RFC 5389) per
// configured server over plain UDP, until one answers with the address the
// node's traffic is seen to come from. Nothing else is sent or kept.
//
// The answer parser takes untrusted bytes: it reads nothing past what was
// received and walks the attributes within the length the answer declares.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "daemon/discovery/deps.h"

namespace morvane::daemon {

// Start-up: the external-address probe. Runs on the blocking pool.
void probe_stun_task(discovery::Deps deps);

}  // namespace morvane::daemon

namespace morvane::daemon::discovery {

using TransactionId = std::array<uint8_t, 12>;

inline constexpr uint32_t kStunMagicCookie = 0x2112A442;
inline constexpr size_t kStunHeaderSize = 20;
inline constexpr size_t kStunAnswerBuffer = 512;

// The 20-byte Binding request with this transaction id.
std::array<uint8_t, kStunHeaderSize> build_binding_request(const TransactionId& id);

// What one answer yields: an address ("ip:port", IPv6 in brackets), a wrong
// message type (its two bytes, for the log line), or nothing usable.
struct StunAnswer {
  enum class Kind { Address, WrongType, Nothing };
  Kind kind = Kind::Nothing;
  std::string address;
  uint8_t type[2] = {0, 0};
};

// Reads one received datagram (at most kStunAnswerBuffer bytes) as the
// answer to the request with `id`. The first MAPPED-ADDRESS (IPv4) or
// XOR-MAPPED-ADDRESS (IPv4 or IPv6) in the answer wins.
StunAnswer parse_binding_answer(std::span<const uint8_t> received, const TransactionId& id);

struct StunOptions {
  std::vector<std::string> servers;  // "host:port", tried in order
  std::chrono::milliseconds read_timeout{2000};
};

// Asks each server in turn; the first address found, or nothing. Blocking:
// run it on the blocking pool. An answer of the wrong type is logged at WARN
// (target kademlia); every other failure moves on silently.
std::optional<std::string> query_stun_external_addr(const StunOptions& options);

// The start-up task (blocking pool): asks the servers `config` names, logs
// the outcome and keeps the address in `found_at`.
void probe_external_address(ConfigStore& config, Discovery& found_at,
                            std::chrono::milliseconds read_timeout = std::chrono::seconds(2));

}  // namespace morvane::daemon::discovery
