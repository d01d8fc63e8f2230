// The node's identity: the identity.conf record and the portable identity
// string ("morvane:v1:" + URL-safe base64 of compact JSON).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/keys/passphrase_keys.h"

namespace morvane::core {

class IdentityError : public Error {
 public:
  enum class Kind { BadPrefix, Corrupted, InvalidPayload, MissingField, Serialize };

  static IdentityError bad_prefix();
  static IdentityError corrupted();
  static IdentityError invalid_payload(std::string reader_message);
  static IdentityError missing_field(std::string_view key);
  static IdentityError serialize(std::string reason);

  Kind kind() const { return kind_; }
  std::string debug() const override;

 private:
  IdentityError(Kind kind, std::string text, std::string payload)
      : Error(std::move(text)), kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  std::string payload_;
};

inline constexpr std::string_view kIdentityPrefix = "morvane:v1:";
// Longest base64 part accepted by the decoder. A standard identity needs 268
// characters; the bound only stops hostile input before any work is done.
inline constexpr size_t kMaxIdentityPayloadChars = 16384;

// The part of an identity that travels in the identity string.
struct IdentityFields {
  std::string peer_id;
  std::string argon2_salt_hex;
  uint32_t argon2_memory_kb = 65536;
  uint32_t argon2_iterations = 3;
  uint32_t argon2_parallelism = 4;
  // The wrapped data key, so that the string alone unlocks the node's data.
  // Optional: empty when the identity has none, and then not written at all,
  // so the string of such an identity is the five-member one.
  std::string wrapped_data_key_hex;

  Argon2Params argon2_params() const {
    return {argon2_memory_kb, argon2_iterations, argon2_parallelism};
  }
  bool operator==(const IdentityFields&) const = default;
};

// The full identity.conf record, fields in file order.
struct IdentityToml {
  std::string peer_id;
  std::string argon2_salt_hex;
  uint32_t argon2_memory_kb = 65536;
  uint32_t argon2_iterations = 3;
  uint32_t argon2_parallelism = 4;
  std::string passphrase_verifier_hex;
  std::string wrapped_data_key_hex;

  // The file text: seven `key = value` lines in field order. Throws
  // IdentityError::serialize when a text cannot be written as TOML (not UTF-8).
  std::string to_toml() const;
  IdentityFields fields() const {
    return {peer_id,           argon2_salt_hex,    argon2_memory_kb,
            argon2_iterations, argon2_parallelism, wrapped_data_key_hex};
  }
  bool operator==(const IdentityToml&) const = default;
};

// IdentityToml::to_toml of the seven values, wrapped with the context
// "Serializing identity.conf" on failure.
std::string serialize_identity_toml(std::string_view peer_id, std::string_view salt_hex,
                                    uint32_t memory_kb, uint32_t iterations,
                                    uint32_t parallelism, std::string_view verifier_hex,
                                    std::string_view wrapped_key_hex);

std::string encode_identity_string(const IdentityFields& fields);
// Strict decoder; the text is taken exactly as given. Throws IdentityError
// (BadPrefix, Corrupted, InvalidPayload).
IdentityFields decode_identity_string(std::string_view text);

}  // namespace morvane::core
