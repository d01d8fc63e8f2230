// The upload pipeline's per-chunk work in one pass: compress when that makes
// the chunk strictly shorter, encrypt, name by content id, erasure-code.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/bytes.h"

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

}  // namespace morvane::core
