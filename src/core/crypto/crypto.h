// Chunk encryption (AES-256-GCM) and content ids (BLAKE3).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/bytes.h"
#include "core/error.h"

// OpenSSL's cipher context, named here without its headers.
struct evp_cipher_ctx_st;

namespace morvane::core {

class CryptoError : public Error {
 public:
  enum class Kind { Argon2, EncryptionFailed, DecryptionFailed, InvalidKey };

  static CryptoError argon2(std::string message);
  static CryptoError encryption_failed();
  static CryptoError decryption_failed();
  static CryptoError invalid_key();

  Kind kind() const { return kind_; }
  std::string debug() const override;

 private:
  CryptoError(Kind kind, std::string text, std::string payload)
      : Error(std::move(text)), kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  std::string payload_;
};

struct Encrypted {
  Bytes data;   // ciphertext followed by the 16-byte tag
  Nonce nonce;
};

inline constexpr size_t kGcmTagSize = 16;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kKeySize = 32;

// GCM's own limit is about 2^36 bytes of plaintext per nonce; longer input is
// EncryptionFailed.
inline constexpr uint64_t kMaxGcmPlaintext = uint64_t{1} << 36;

// AES-256-GCM with a fresh random nonce and no associated data.
Encrypted encrypt_data(ByteView plaintext, const Key& key);

// encrypt_data fed in pieces, for callers that place the ciphertext
// themselves: update() in plaintext order, then finish() for the tag. The
// ciphertext so made, followed by the tag, is what encrypt_data returns for
// the same plaintext and nonce.
class GcmEncryptor {
 public:
  // Draws a fresh random nonce.
  explicit GcmEncryptor(const Key& key);
  const Nonce& nonce() const { return nonce_; }
  // Encrypts `n` bytes from `in` to `out` (the two may be the same buffer).
  void update(const uint8_t* in, uint8_t* out, size_t n);
  std::array<uint8_t, kGcmTagSize> finish();

 private:
  struct CtxFree {
    void operator()(::evp_cipher_ctx_st* c) const;
  };
  std::unique_ptr<::evp_cipher_ctx_st, CtxFree> ctx_;
  Nonce nonce_;
  uint64_t total_ = 0;
};
// Reverses encrypt_data; any failure is DecryptionFailed.
Bytes decrypt_data(ByteView encrypted, const Key& key, const Nonce& nonce);

// BLAKE3 (plain hashing mode) as 64 lowercase hex characters.
std::string blake3_hex(ByteView data);
inline std::string blake3_hex(std::string_view s) { return blake3_hex(as_bytes(s)); }
std::array<uint8_t, 32> blake3_hash(ByteView data);
// BLAKE3 key derivation mode.
std::array<uint8_t, 32> blake3_derive_key(std::string_view context, ByteView material);

// Incremental BLAKE3 for data that arrives in pieces.
class Blake3Hasher {
 public:
  Blake3Hasher();
  ~Blake3Hasher();
  Blake3Hasher(const Blake3Hasher&) = delete;
  Blake3Hasher& operator=(const Blake3Hasher&) = delete;
  void update(ByteView data);
  std::array<uint8_t, 32> finalize() const;
  std::string finalize_hex() const;

 private:
  struct State;
  State* state_;
};

// "{chunk_id}_{index}".
std::string format_fragment_id(std::string_view chunk_id, uint8_t index);

}  // namespace morvane::core
