/*
 * Derives a key from a peer id and a context, returns it as hex and wipes the raw bytes.
 */
#include "core/keys/manifest_key.h"

#include "core/bytes.h"
#include "core/crypto/crypto.h"

namespace morvane::core {

std::string derive_manifest_key(std::string_view peer_id, std::string_view context) {
  auto key = blake3_derive_key(context, as_bytes(peer_id));
  auto hex = to_hex(ByteView(key.data(), key.size()));
  secure_zero(key.data(), key.size());
  return hex;
}

}  // namespace morvane::core
