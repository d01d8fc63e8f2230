// A chunk's sealing and opening. Sealing is the upload pipeline's per-chunk
// work in one pass: compress when that makes the chunk strictly shorter,
// encrypt, name by content id, erasure-code. Opening undoes it for a chunk's
// ciphertext read back from the cache or rebuilt from its shards.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"

namespace morvane::core {

struct SealedChunk {
  bool is_compressed = false;  // whether the encrypted bytes are a zstd frame
  size_t encrypted_size = 0;   // ciphertext plus tag: the length rebuilding keeps
  Nonce nonce{};
  std::string chunk_id;        // BLAKE3 hex of ciphertext plus tag
  std::vector<Bytes> shards;   // data shards, then parity shards
};

// The same results as maybe_compress, encrypt_data (fresh random nonce),
// blake3_hex and erasure_encode called one after the other on a chunk's
// plain bytes, but the ciphertext is laid straight into the data shards and
// hashed while it is still in cache, so the chunk crosses memory fewer times.
// Errors are those of the separate calls (CompressError, CryptoError,
// ErasureError); the shard counts are checked first.
SealedChunk seal_chunk(ByteView plain, const Key& key, size_t data_shards, size_t parity_shards);

// What a chunk's record keeps to open it again.
struct ChunkSeal {
  std::string_view chunk_id;
  std::string_view nonce_hex;
  bool is_compressed = false;
};

// Ciphertext that does not hash to its chunk id (a damaged cache entry).
class ChunkIdMismatch : public Error {
 public:
  ChunkIdMismatch() : Error("chunk bytes do not match the chunk id") {}
};

// Whether open_chunk still has to hash the ciphertext: a rebuild that tried
// shard subsets until one hashed to the id has checked it already.
enum class IdCheck { check, already_checked };

// A sealed chunk's plain bytes: checks that the ciphertext hashes to the
// chunk id (ChunkIdMismatch), decodes the nonce ("Decoding nonce", "Invalid
// nonce length"), decrypts ("AES-GCM decryption — wrong key or corrupted
// chunk" over CryptoError) and decompresses ("Decompressing chunk" over
// CompressError), all in one pass on the caller's thread.
Bytes open_chunk(ByteView ciphertext, const ChunkSeal& seal, const Key& key,
                 IdCheck id = IdCheck::check);

}  // namespace morvane::core
