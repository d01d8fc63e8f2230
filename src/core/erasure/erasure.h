// Reed-Solomon erasure coding of encrypted chunks over GF(2^8).
//
// The code is fixed bit for bit, since shards made on one node are rebuilt on
// others: reducing polynomial 0x11D, generator 2, encoding matrix E = V * T^-1
// with V[r][c] = r^c (n x k) and T its top k x k part. The first k rows of E
// are the identity, so shards 0..k-1 are the data itself and k..n-1 parity.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"

namespace morvane::core {

class ErasureError : public Error {
 public:
  enum class Kind { Encode, Reconstruct, InsufficientShards, ShardCountMismatch };

  // "Reed-Solomon encode error: {message}"
  static ErasureError encode(std::string message);
  // "Reed-Solomon reconstruct error: {message}"
  static ErasureError reconstruct(std::string message);
  // "Not enough shards to reconstruct (need {need}, got {got})"
  static ErasureError insufficient_shards(size_t need, size_t got);
  // "Shard count mismatch"
  static ErasureError shard_count_mismatch();

  Kind kind() const { return kind_; }
  // The coder's message (Encode, Reconstruct).
  const std::string& message() const { return message_; }
  // InsufficientShards only.
  size_t need() const { return need_; }
  size_t got() const { return got_; }
  std::string debug() const override;

 private:
  ErasureError(Kind kind, std::string text, std::string message, size_t need, size_t got)
      : Error(std::move(text)), kind_(kind), message_(std::move(message)), need_(need),
        got_(got) {}
  Kind kind_;
  std::string message_;
  size_t need_;
  size_t got_;
};

// The coder's refusals, as carried by Encode and Reconstruct.
inline constexpr const char* kRsTooFewDataShards =
    "The number of provided data shards is smaller than the one in codec";
inline constexpr const char* kRsTooFewParityShards =
    "The number of provided parity shards is smaller than the one in codec";
inline constexpr const char* kRsTooManyShards =
    "The number of provided shards is greater than the one in codec";
inline constexpr const char* kRsIncorrectShardSize =
    "At least one of the provided shards is not of the correct size";
inline constexpr const char* kRsEmptyShard = "The first shard provided is of zero length";

// The parity half of erasure_encode, for callers that lay out the data shards
// themselves (the chunk sealer writes ciphertext straight into them). Built
// once per (k, m); encode() may run over a shard's bytes in column ranges, in
// any order, since each parity byte depends only on the data bytes at its own
// position.
class ParityEncoder {
 public:
  // Refuses invalid counts with Encode and the coder's message, as
  // erasure_encode does.
  ParityEncoder(size_t data_shards, size_t parity_shards);
  size_t data_shards() const { return k_; }
  size_t parity_shards() const { return m_; }
  // parity[i][0, len) from data[j][0, len), for the k data and m parity
  // pointers given.
  void encode(std::span<const uint8_t* const> data, std::span<uint8_t* const> parity,
              size_t len) const;

 private:
  size_t k_, m_;
  std::vector<uint8_t> tables_;  // the SIMD coder's expanded parity rows
};

// Splits `data` into `data_shards` shards of ceil(len / data_shards) bytes (the
// last one zero-padded) and appends `parity_shards` parity shards. Needs
// 1 <= data_shards, 1 <= parity_shards, data_shards + parity_shards <= 256.
// An empty input is refused (Encode, "The first shard provided is of zero
// length"): its shards would have no bytes, which rebuilding refuses.
std::vector<Bytes> erasure_encode(ByteView data, size_t data_shards, size_t parity_shards);

// Rebuilds the encoded bytes from data_shards + parity_shards slots, any
// data_shards of which hold their shard, and cuts the result to `keep_len`
// when it is longer (the padded length is k * shard size).
Bytes erasure_reconstruct(std::span<const std::optional<Bytes>> shards, size_t data_shards,
                          size_t parity_shards, size_t keep_len);

}  // namespace morvane::core
