#include "core/chunk/chunk_seal.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "core/chunk/chunking.h"
#include "core/chunk/compression_cache.h"
#include "core/crypto/crypto.h"
#include "core/erasure/erasure.h"

namespace morvane::core {

namespace {

// Bytes encrypted and hashed at a time: small enough that a piece is still in
// the core's own cache when the hasher reads it back.
constexpr size_t kPiece = size_t{64} << 10;
// Columns of parity computed at a time, for the same reason.
constexpr size_t kParityPiece = size_t{64} << 10;

// The padded ciphertext as k shards of s bytes, written front to back. Shards
// grow as they are written (capacity is reserved up front), so no byte is
// zeroed ahead of time and written again after it has left the cache.
class ShardWriter {
 public:
  ShardWriter(std::vector<Bytes>& shards, size_t s) : shards_(shards), s_(s) {}

  // Room for up to `n` more bytes at the write position, within one shard;
  // returns the room given, at most n.
  std::span<uint8_t> next(size_t n) {
    Bytes& shard = shards_[pos_ / s_];
    const size_t at = pos_ % s_;
    n = std::min(n, s_ - at);
    shard.resize(at + n);
    pos_ += n;
    return {shard.data() + at, n};
  }
  void put(ByteView bytes) {
    while (!bytes.empty()) {
      const auto room = next(bytes.size());
      std::memcpy(room.data(), bytes.data(), room.size());
      bytes = bytes.subspan(room.size());
    }
  }
  void pad_to(size_t end) {
    while (pos_ < end) {
      const auto room = next(end - pos_);
      std::memset(room.data(), 0, room.size());
    }
  }

 private:
  std::vector<Bytes>& shards_;
  size_t s_;
  size_t pos_ = 0;
};

class NonceError : public Error {
 public:
  using Error::Error;
};

Nonce decode_nonce(std::string_view hex) {
  try {
    if (hex.size() % 2) throw NonceError("Odd number of digits");
    for (size_t i = 0; i < hex.size(); ++i) {
      if (!is_hex_digit(hex[i])) {
        throw NonceError(fmt::format("Invalid character {:?} at position {}", hex[i], i));
      }
    }
  } catch (...) {
    throw_context("Decoding nonce");
  }
  const auto bytes = from_hex_fixed<kNonceSize>(hex);
  if (!bytes) throw Error("Invalid nonce length");
  return *bytes;
}

}  // namespace

Bytes open_chunk(ByteView ciphertext, const ChunkSeal& seal, const Key& key, IdCheck id) {
  if (id == IdCheck::check && blake3_hex(ciphertext) != seal.chunk_id) throw ChunkIdMismatch();
  const Nonce nonce = decode_nonce(seal.nonce_hex);
  Bytes plain;
  try {
    plain = decrypt_data(ciphertext, key, nonce);
  } catch (...) {
    throw_context("AES-GCM decryption — wrong key or corrupted chunk");
  }
  try {
    return maybe_decompress(plain, seal.is_compressed);
  } catch (...) {
    throw_context("Decompressing chunk");
  }
}

SealedChunk seal_chunk(ByteView plain, const Key& key, size_t k, size_t m) {
  const ParityEncoder parity(k, m);

  SealedChunk out;
  // The frame lives in this thread's compression state: held until sealed.
  const CompressionLease lease;
  const auto frame = maybe_compress_view(plain);
  out.is_compressed = frame.has_value();
  const ByteView stored = frame ? *frame : plain;
  if (stored.size() > kMaxGcmPlaintext) throw CryptoError::encryption_failed();

  out.encrypted_size = stored.size() + kGcmTagSize;
  const size_t s = (out.encrypted_size + k - 1) / k;
  out.shards.resize(k + m);
  for (auto& shard : out.shards) shard.reserve(s);

  // Ciphertext into the data shards piece by piece, each piece hashed while
  // it is hot; then the tag, then the zero padding of the last data shard.
  // Pieces start at multiples of kPiece in the ciphertext, cut only where a
  // shard ends: the hasher works a whole power-of-two subtree at a time only
  // while its input stays aligned to its 1 KiB chunks.
  GcmEncryptor enc(key);
  out.nonce = enc.nonce();
  Blake3Hasher hasher;
  ShardWriter writer(out.shards, s);
  for (size_t done = 0; done < stored.size();) {
    const size_t piece_end = std::min(stored.size(), (done / kPiece + 1) * kPiece);
    const auto room = writer.next(piece_end - done);
    enc.update(stored.data() + done, room.data(), room.size());
    hasher.update(room);
    done += room.size();
  }
  const auto tag = enc.finish();
  hasher.update(tag);
  writer.put(tag);
  writer.pad_to(k * s);
  out.chunk_id = hasher.finalize_hex();

  // Parity column range by column range, each range's output zeroed by its
  // resize just before the coder overwrites it.
  std::vector<const uint8_t*> in(k);
  std::vector<uint8_t*> dst(m);
  for (size_t col = 0; col < s; col += kParityPiece) {
    const size_t len = std::min(kParityPiece, s - col);
    for (size_t j = 0; j < k; ++j) in[j] = out.shards[j].data() + col;
    for (size_t i = 0; i < m; ++i) {
      out.shards[k + i].resize(col + len);
      dst[i] = out.shards[k + i].data() + col;
    }
    parity.encode(in, dst, len);
  }
  return out;
}

}  // namespace morvane::core
