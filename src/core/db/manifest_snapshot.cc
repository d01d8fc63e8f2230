/*
 * Seals a manifest database into an encrypted snapshot and opens it again, either in memory or
 * from file to file through a 1 MiB buffer. Both sealers lay out nonce, ciphertext and tag in that
 * order, and both openers first look for the block-sealed form and hand it on before reading that
 * layout. The file opener writes plaintext before the tag is checked, so its output counts only
 * once it returns. The last functions keep a one-row record inside the database itself.
 */
#include "core/db/manifest_snapshot.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/crypto/crypto.h"
#include "core/db/snapshot_blocks.h"
#include "core/db/sqlite.h"
#include "core/env/env.h"
#include "core/error.h"

namespace morvane::core {

// The header spells the overhead out as plain numbers; this stops the build if the crypto
// constants drift from them.
static_assert(kSnapshotOverhead == kNonceSize + kGcmTagSize);

Bytes seal_manifest_snapshot(ByteView manifest_file, const Key& key) {
  const Encrypted sealed = encrypt_data(manifest_file, key);
  // Sized once and copied into: GCC 12 warns falsely on inserting into an
  // empty vector here (-Wstringop-overflow).
  Bytes out(sealed.nonce.size() + sealed.data.size());
  std::copy(sealed.nonce.begin(), sealed.nonce.end(), out.begin());
  std::copy(sealed.data.begin(), sealed.data.end(), out.begin() + static_cast<std::ptrdiff_t>(sealed.nonce.size()));
  return out;
}

Bytes open_manifest_snapshot(ByteView snapshot, const Key& key) {
  if (is_block_snapshot(snapshot)) return open_block_snapshot(snapshot, key);
  // Only the nonce is checked for here. A snapshot of 12 to 27 bytes goes on to decrypt_data and
  // fails there as a CryptoError.
  if (snapshot.size() < kNonceSize) throw Error("Manifest snapshot too short (corrupted?)");
  Nonce nonce{};
  std::copy_n(snapshot.begin(), kNonceSize, nonce.begin());
  return decrypt_data(snapshot.subspan(kNonceSize), key, nonce);
}

SealedFile seal_manifest_snapshot_file(env::Env& env, const std::filesystem::path& source,
                                       const std::filesystem::path& dest, const Key& key) {
  auto in = env.open(source, env::OpenOptions::read());
  env.remove(dest);
  auto out = env.open(dest, env::OpenOptions::create_new(0600));
  GcmEncryptor gcm(key);
  Blake3Hasher hash;
  SealedFile sealed;
  // Every output byte passes through here, so size and digest cover nonce and tag as well as
  // ciphertext.
  auto put = [&](const uint8_t* p, size_t n) {
    const ByteView piece(p, n);
    out->write_all(piece);
    hash.update(piece);
    sealed.size += n;
  };
  put(gcm.nonce().data(), gcm.nonce().size());
  std::vector<uint8_t> buf(1 << 20);
  for (;;) {
    const size_t n = in->read(buf);
    if (n == 0) break;
    // Encrypts in place; GCM keeps the length, so the n bytes read are the n bytes written.
    gcm.update(buf.data(), buf.data(), n);
    put(buf.data(), n);
  }
  const auto tag = gcm.finish();
  put(tag.data(), tag.size());
  out->close();
  sealed.digest = hash.finalize_hex();
  return sealed;
}

namespace {

// AES-256-GCM decryption a piece at a time: nothing it puts out may be
// trusted before finish() has accepted the tag.
class GcmDecryptor {
 public:
  GcmDecryptor(const Key& key, const Nonce& nonce) : ctx_(EVP_CIPHER_CTX_new()) {
    if (!ctx_ || EVP_DecryptInit_ex(ctx_.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1)
      throw CryptoError::decryption_failed();
  }
  void update(uint8_t* data, size_t n) {
    int len = 0;
    // OpenSSL takes the length as an int, hence the bound before the cast.
    if (n > static_cast<size_t>(INT32_MAX) ||
        EVP_DecryptUpdate(ctx_.get(), data, &len, data, static_cast<int>(n)) != 1 || static_cast<size_t>(len) != n)
      throw CryptoError::decryption_failed();
  }
  void finish(std::array<uint8_t, kGcmTagSize>& tag) {
    uint8_t none[16];
    int len = 0;
    // The expected tag must be set before the final call, which does the comparison. GCM releases
    // no bytes there, so `none` stays unused.
    if (EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx_.get(), none, &len) != 1)
      throw CryptoError::decryption_failed();
  }

 private:
  struct Free {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  };
  std::unique_ptr<EVP_CIPHER_CTX, Free> ctx_;
};

}  // namespace

std::optional<SnapshotBlockMap> open_manifest_snapshot_file(env::Env& env, const std::filesystem::path& source,
                                                            const std::filesystem::path& dest, const Key& key) {
  auto in = env.open(source, env::OpenOptions::read());
  std::array<uint8_t, 8> head{};
  // A file under 8 bytes fails the length test and falls through to the size checks below.
  if (in->read_at(0, head) == head.size() && is_block_snapshot(head)) {
    in.reset();
    return open_block_snapshot_file(env, source, dest, key);
  }
  // Removed ahead of the size checks, so a snapshot refused as too short leaves no older file at
  // `dest`.
  env.remove(dest);
  const uint64_t size = in->size();
  if (size < kNonceSize) throw Error("Manifest snapshot too short (corrupted?)");
  // From here on size is at least 28, so subtracting the tag cannot wrap. At exactly 28 the loop
  // below never runs, yet finish() still checks the tag.
  if (size < kSnapshotOverhead) throw CryptoError::decryption_failed();
  Nonce nonce{};
  std::array<uint8_t, kGcmTagSize> tag{};
  if (in->read_at(0, nonce) != nonce.size() || in->read_at(size - tag.size(), tag) != tag.size())
    throw Error("Manifest snapshot too short (corrupted?)");
  auto out = env.open(dest, env::OpenOptions::create_new(0600));
  try {
    GcmDecryptor gcm(key, nonce);
    std::vector<uint8_t> buf(1 << 20);
    uint64_t at = kNonceSize;
    const uint64_t end = size - tag.size();
    while (at < end) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), end - at));
      const size_t n = in->read_at(at, std::span(buf.data(), want));
      // The file ended before the size taken earlier; without this the loop would never advance.
      if (n == 0) throw Error("Manifest snapshot too short (corrupted?)");
      gcm.update(buf.data(), n);
      out->write_all(ByteView(buf.data(), n));
      at += n;
    }
    gcm.finish(tag);
    out->close();
  } catch (...) {
    // Drops the output handle first, then deletes the unverified plaintext.
    out.reset();
    env.remove(dest);
    throw;
  }
  return std::nullopt;
}

namespace {

bool has_info_table(sqlite::Connection& conn) {
  auto q = conn.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name='snapshot_info'");
  return q.step();
}

}  // namespace

void write_snapshot_info(sqlite::Connection& conn, const SnapshotInfo& info) {
  conn.exec(
      "CREATE TABLE IF NOT EXISTS snapshot_info (id INTEGER PRIMARY KEY CHECK (id = 1), "
      "generation INTEGER NOT NULL, created_at INTEGER NOT NULL, "
      "restore_unsettled INTEGER NOT NULL DEFAULT 0)");
  // With id fixed at 1, REPLACE overwrites the previous record instead of adding a second.
  conn.execute(
      "INSERT OR REPLACE INTO snapshot_info (id, generation, created_at, restore_unsettled) "
      "VALUES (1, ?1, ?2, ?3)",
      {static_cast<int64_t>(info.generation), info.created_at, int64_t{info.restore_unsettled ? 1 : 0}});
}

std::optional<SnapshotInfo> read_snapshot_info(sqlite::Connection& conn) {
  // Selecting from a missing table would fail at prepare, so absence is tested first.
  if (!has_info_table(conn)) return std::nullopt;
  auto q = conn.prepare("SELECT generation, created_at, restore_unsettled FROM snapshot_info WHERE id = 1");
  if (!q.step()) return std::nullopt;
  // A negative stored generation reads as 0; cast straight to unsigned, -1 would become the
  // largest number.
  return SnapshotInfo{static_cast<uint64_t>(std::max<int64_t>(0, q.column_int64(0))), q.column_int64(1),
                      q.column_int64(2) != 0};
}

void settle_snapshot_info(sqlite::Connection& conn) {
  if (!has_info_table(conn)) return;
  conn.execute("UPDATE snapshot_info SET restore_unsettled = 0 WHERE id = 1");
}

}  // namespace morvane::core
