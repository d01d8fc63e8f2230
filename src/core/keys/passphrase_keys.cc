/*
 * Derives a key from a passphrase and uses it to seal two kinds of text: a verifier holding a
 * fixed marker, and a wrapped data key. Both are written by seal_to_text and split again by
 * parse_sealed, so they share one format. They differ on bad input: the verifier check answers
 * false, while unwrapping throws. Decrypted bytes are wiped once they have been compared or
 * copied.
 */
#include "core/keys/passphrase_keys.h"

#include <argon2.h>

#include <algorithm>
#include <optional>

namespace morvane::core {
namespace {

constexpr size_t kMinSaltSize = 8;

}  // namespace

// Our own checks come first so the reasons are ours, in a fixed order.
void check_argon2_params(const Argon2Params& p) {
  // The product is taken in 64 bits: with 2^29 lanes it is 2^32, which would wrap to 0 in 32 bits
  // and let any memory cost pass. Four lanes need 32, and zero lanes still need 8, so that case
  // gets as far as the thread check.
  const uint64_t min_memory = std::max<uint64_t>(8, uint64_t{8} * p.parallelism);
  if (p.memory_kb < min_memory) throw CryptoError::argon2("memory cost is too small");
  if (p.iterations == 0) throw CryptoError::argon2("time cost is too small");
  if (p.parallelism == 0) throw CryptoError::argon2("not enough threads");
  if (p.parallelism >= (uint32_t{1} << 24)) throw CryptoError::argon2("too many threads");
}

namespace {

struct SealedParts {
  Nonce nonce{};
  Bytes ciphertext;
};

// Splits "hexnonce:hexciphertext"; nothing when either half is not hex or the
// nonce is not 12 bytes.
std::optional<SealedParts> parse_sealed(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto nonce = from_hex_fixed<kNonceSize>(text.substr(0, colon));
  auto ciphertext = from_hex(text.substr(colon + 1));
  if (!nonce || !ciphertext) return std::nullopt;
  return SealedParts{*nonce, std::move(*ciphertext)};
}

}  // namespace

SecretKey derive_key(ByteView passphrase, ByteView salt, const Argon2Params& params) {
  check_argon2_params(params);
  if (salt.size() < kMinSaltSize) throw CryptoError::argon2("salt is too short");
  if (passphrase.size() > ARGON2_MAX_PWD_LENGTH || salt.size() > ARGON2_MAX_SALT_LENGTH)
    throw CryptoError::argon2("input is too long");
  SecretKey out;
  // argon2id_hash_raw reads null pointers as errors even for empty inputs.
  static const uint8_t empty = 0;
  // The library takes iterations before memory, the reverse of Argon2Params; both are uint32_t, so
  // a swap would compile unnoticed.
  const int rc = argon2id_hash_raw(params.iterations, params.memory_kb, params.parallelism,
                                   passphrase.empty() ? &empty : passphrase.data(),
                                   passphrase.size(), salt.data(), salt.size(),
                                   out.mut().data(), out.size());
  if (rc != ARGON2_OK) throw CryptoError::argon2(argon2_error_message(rc));
  return out;
}

std::string seal_to_text(ByteView plaintext, const Key& key) {
  const Encrypted sealed = encrypt_data(plaintext, key);
  return to_hex(sealed.nonce) + ":" + to_hex(sealed.data);
}

std::string make_passphrase_verifier(const Key& key) {
  return seal_to_text(as_bytes(kVerifierMarker), key);
}

bool check_passphrase_verifier(const Key& key, std::string_view verifier) {
  if (verifier.empty()) return true;
  auto parts = parse_sealed(verifier);
  if (!parts) return false;
  try {
    Bytes plain = decrypt_data(parts->ciphertext, key, parts->nonce);
    // Kept in a variable so that the plaintext can be wiped before returning.
    const bool ok = as_chars(plain) == kVerifierMarker;
    secure_zero(plain);
    return ok;
  } catch (const CryptoError&) {
    return false;
  }
}

std::string wrap_data_key(const Key& key, const Key& data_key) {
  // The data key is the plaintext and the derived key seals it; both have type Key, so the
  // compiler would not catch an exchange.
  return seal_to_text(data_key, key);
}

SecretKey unwrap_data_key(const Key& key, std::string_view wrapped) {
  if (wrapped.empty()) return SecretKey(key);
  auto parts = parse_sealed(wrapped);
  if (!parts) throw CryptoError::decryption_failed();
  Bytes plain = decrypt_data(parts->ciphertext, key, parts->nonce);
  // Decryption proves the key, not the length: a verifier sealed under the same key opens to 14
  // bytes and is refused here, before the copy into the fixed-size key.
  if (plain.size() != kKeySize) {
    secure_zero(plain);
    throw CryptoError::invalid_key();
  }
  SecretKey out;
  std::copy(plain.begin(), plain.end(), out.mut().begin());
  secure_zero(plain);
  return out;
}

}  // namespace morvane::core
