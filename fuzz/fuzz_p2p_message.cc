// Peer frames come straight from other machines: whatever decodes must encode
// and decode again to the same message, and nothing may crash on the way.
#include <cstdint>
#include <cstdlib>

#include "core/protocol/checks.h"
#include "core/protocol/codec.h"

using namespace morvane::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView input(data, size);
  P2pMessage message;
  try {
    message = deserialize_p2p_message(input);
  } catch (const DecodeError&) {
    // The same bytes read as an announcement or a challenge must fail cleanly too.
    try {
      const NodeAnnouncement a = parse_node_announcement(input);
      if (parse_node_announcement(serialize_node_announcement(a)) != a) std::abort();
    } catch (const DecodeError&) {
    }
    try {
      const Challenge c = deserialize_challenge(as_chars(input));
      if (deserialize_challenge(serialize_challenge(c)) != c) std::abort();
    } catch (const DecodeError&) {
    }
    return 0;
  }
  const Bytes encoded = serialize_p2p_message(message);
  const P2pMessage again = deserialize_p2p_message(encoded);  // must not throw
  if (again != message) std::abort();
  if (serialize_p2p_message(again) != encoded) std::abort();
  if (const auto* put = std::get_if<p2p::PutValue>(&message)) check_put_value(*put, 1700000000);
  return 0;
}
