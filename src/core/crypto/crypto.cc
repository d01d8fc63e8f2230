/*
 * Encrypts and decrypts with AES-256-GCM through OpenSSL, and hashes with the BLAKE3 library.
 * Whole-buffer encryption runs on the piecewise encryptor, which draws the nonce, counts the
 * plaintext against the GCM limit and gives up the tag last; the tag is then appended to the
 * ciphertext. Decryption splits that layout again and hands back plaintext only after the tag has
 * matched. An OpenSSL failure becomes a CryptoError that tells only which direction failed.
 */
#include "core/crypto/crypto.h"

#include <blake3.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <memory>

namespace morvane::core {

// The message is used twice: behind a prefix as the error text, and bare as the payload that
// debug() quotes. Both uses copy it, so the order in which the arguments are evaluated doesn't
// matter.
CryptoError CryptoError::argon2(std::string message) {
  return CryptoError(Kind::Argon2, "Argon2 key derivation failed: " + message, message);
}
CryptoError CryptoError::encryption_failed() {
  return CryptoError(Kind::EncryptionFailed, "AES-GCM encryption failed", "");
}
CryptoError CryptoError::decryption_failed() {
  return CryptoError(Kind::DecryptionFailed,
                     "AES-GCM decryption failed \u2014 wrong key or corrupted data", "");
}
CryptoError CryptoError::invalid_key() {
  return CryptoError(Kind::InvalidKey, "Invalid key length (expected 32 bytes)", "");
}

std::string CryptoError::debug() const {
  switch (kind_) {
    // {:?} quotes and escapes the payload: bad salt becomes Argon2("bad salt").
    case Kind::Argon2: return fmt::format("Argon2({:?})", payload_);
    case Kind::EncryptionFailed: return "EncryptionFailed";
    case Kind::DecryptionFailed: return "DecryptionFailed";
    case Kind::InvalidKey: return "InvalidKey";
  }
  return "CryptoError";
}

namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// OpenSSL takes int lengths; feed large inputs in pieces.
constexpr size_t kStep = size_t{1} << 30;

}  // namespace

void GcmEncryptor::CtxFree::operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }

// The nonce is drawn before the init call that reads it. OpenSSL's GCM takes 12 nonce bytes by
// default, so no length is set.
GcmEncryptor::GcmEncryptor(const Key& key) : ctx_(EVP_CIPHER_CTX_new()) {
  random_fill(nonce_.data(), nonce_.size());
  if (!ctx_ ||
      EVP_EncryptInit_ex(ctx_.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce_.data()) != 1)
    throw CryptoError::encryption_failed();
}

void GcmEncryptor::update(const uint8_t* in, uint8_t* out, size_t n) {
  // total_ never passes the limit, so this subtraction can't wrap, while total_ + n could. With 10
  // bytes left, n = 10 passes and n = 11 throws before anything is encrypted or counted.
  if (n > kMaxGcmPlaintext - total_) throw CryptoError::encryption_failed();
  total_ += n;
  size_t done = 0;
  while (done < n) {
    const size_t step = std::min(kStep, n - done);
    int len = 0;
    // A step is at most 2^30, which fits an int. GCM writes as many bytes as it reads, so input
    // and output offsets stay equal, also in place; 2^30 + 5 bytes take two passes.
    if (EVP_EncryptUpdate(ctx_.get(), out + done, &len, in + done, static_cast<int>(step)) != 1)
      throw CryptoError::encryption_failed();
    done += static_cast<size_t>(len);
  }
}

std::array<uint8_t, kGcmTagSize> GcmEncryptor::finish() {
  // GCM keeps no partial block back, so the final call writes nothing.
  uint8_t none[16];
  int len = 0;
  std::array<uint8_t, kGcmTagSize> tag{};
  // The tag exists only once the final call has succeeded, so the order of these two calls
  // matters.
  if (EVP_EncryptFinal_ex(ctx_.get(), none, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize, tag.data()) != 1)
    throw CryptoError::encryption_failed();
  return tag;
}

Encrypted encrypt_data(ByteView plaintext, const Key& key) {
  // update() would refuse this size too, but only after the output buffer had been allocated.
  if (plaintext.size() > kMaxGcmPlaintext) throw CryptoError::encryption_failed();
  GcmEncryptor enc(key);
  Encrypted out;
  out.nonce = enc.nonce();
  out.data.resize(plaintext.size() + kGcmTagSize);
  enc.update(plaintext.data(), out.data.data(), plaintext.size());
  const auto tag = enc.finish();
  std::copy(tag.begin(), tag.end(), out.data.begin() + static_cast<ptrdiff_t>(plaintext.size()));
  return out;
}

Bytes decrypt_data(ByteView encrypted, const Key& key, const Nonce& nonce) {
  // Also keeps the subtraction below from wrapping. Exactly 16 bytes is a valid empty plaintext:
  // the loop is skipped and the tag is still checked.
  if (encrypted.size() < kGcmTagSize) throw CryptoError::decryption_failed();
  const size_t body = encrypted.size() - kGcmTagSize;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1)
    throw CryptoError::decryption_failed();
  Bytes out(body);
  size_t done = 0;
  while (done < body) {
    const size_t step = std::min(kStep, body - done);
    int len = 0;
    if (EVP_DecryptUpdate(ctx.get(), out.data() + done, &len, encrypted.data() + done,
                          static_cast<int>(step)) != 1) {
      // Earlier steps may already have written plaintext that no tag has vouched for, so it is
      // wiped before the throw.
      secure_zero(out);
      throw CryptoError::decryption_failed();
    }
    done += static_cast<size_t>(len);
  }
  // The tag is checked here; nothing is released unless it matches.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize,
                          const_cast<uint8_t*>(encrypted.data() + body)) != 1) {
    secure_zero(out);
    throw CryptoError::decryption_failed();
  }
  int len = 0;
  // Compares the computed tag with the one set just above, which therefore has to be set first.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + done, &len) != 1) {
    secure_zero(out);
    throw CryptoError::decryption_failed();
  }
  return out;
}

std::array<uint8_t, 32> blake3_hash(ByteView data) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data.data(), data.size());
  std::array<uint8_t, 32> out{};
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

std::string blake3_hex(ByteView data) { return to_hex(blake3_hash(data)); }

std::array<uint8_t, 32> blake3_derive_key(std::string_view context, ByteView material) {
  blake3_hasher h;
  // The library wants a NUL-terminated string, which a string_view doesn't promise.
  const std::string ctx(context);
  blake3_hasher_init_derive_key(&h, ctx.c_str());
  blake3_hasher_update(&h, material.data(), material.size());
  std::array<uint8_t, 32> out{};
  blake3_hasher_finalize(&h, out.data(), out.size());
  // The hasher state depends on the key material, so it doesn't stay behind on the stack.
  secure_zero(&h, sizeof h);
  return out;
}

struct Blake3Hasher::State {
  blake3_hasher h;
};

Blake3Hasher::Blake3Hasher() : state_(new State) { blake3_hasher_init(&state_->h); }
Blake3Hasher::~Blake3Hasher() { delete state_; }
void Blake3Hasher::update(ByteView data) {
  blake3_hasher_update(&state_->h, data.data(), data.size());
}
// Finalizing leaves the hasher state unchanged, so it can be repeated, or followed by more
// updates.
std::array<uint8_t, 32> Blake3Hasher::finalize() const {
  std::array<uint8_t, 32> out{};
  blake3_hasher_finalize(&state_->h, out.data(), out.size());
  return out;
}
std::string Blake3Hasher::finalize_hex() const { return to_hex(finalize()); }

std::string format_fragment_id(std::string_view chunk_id, uint8_t index) {
  // fmt prints a uint8_t as a number, not as a character: index 7 gives "abc_7".
  return fmt::format("{}_{}", chunk_id, index);
}

}  // namespace morvane::core
