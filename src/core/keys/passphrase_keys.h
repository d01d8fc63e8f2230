// Owner-side key handling: the passphrase key (Argon2id), the passphrase
// verifier and the wrapped data key. Shared by the client and the mount
// program; the daemon never sees a passphrase.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/crypto/crypto.h"

namespace morvane::core {

// Argon2id cost numbers. The defaults are those of a new identity and the
// values readers put in for missing numbers.
struct Argon2Params {
  uint32_t memory_kb = 65536;
  uint32_t iterations = 3;
  uint32_t parallelism = 4;
  bool operator==(const Argon2Params&) const = default;
};

// Salt length of the identities this system creates.
inline constexpr size_t kSaltSize = 16;

// The fixed plaintext sealed into every passphrase verifier. Changing it makes
// every existing verifier check false.
inline constexpr std::string_view kVerifierMarker = "morvane-verify";
static_assert(kVerifierMarker.size() == 14);

// Refuses cost numbers Argon2id cannot run with: CryptoError::argon2 with the
// reason ("memory cost is too small", ...), checked in a fixed order.
void check_argon2_params(const Argon2Params& params);

// Argon2id (version 0x13, 32-byte tag, no secret, no associated data).
// Throws CryptoError::argon2 with the reason when the numbers or the salt are
// refused or the computation fails.
SecretKey derive_key(ByteView passphrase, ByteView salt, const Argon2Params& params);
inline SecretKey derive_key(std::string_view passphrase, ByteView salt,
                            const Argon2Params& params) {
  return derive_key(as_bytes(passphrase), salt, params);
}

// Sealed value text: lowercase hex nonce, ':', lowercase hex ciphertext+tag.
std::string seal_to_text(ByteView plaintext, const Key& key);

// Seals the marker under the key; a fresh nonce each call.
std::string make_passphrase_verifier(const Key& key);
// True when the text is empty or opens to the marker under the key. Never throws.
bool check_passphrase_verifier(const Key& key, std::string_view verifier);

// Seals the data key under the derived key.
std::string wrap_data_key(const Key& key, const Key& data_key);
// Opens a wrapped data key. An empty text means the derived key is itself the
// data key. Throws CryptoError (DecryptionFailed, InvalidKey).
SecretKey unwrap_data_key(const Key& key, std::string_view wrapped);

}  // namespace morvane::core
