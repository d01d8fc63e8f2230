// The BLAKE3 digest of a large file kept up to date piece by piece.
//
// BLAKE3 hashes 1 KiB chunks into a left-leaning binary tree; every aligned
// run of 64 chunks (a 64 KiB piece) that is not the whole input is a node of
// that tree. Keeping the chaining value of each piece, a change rehashes the
// pieces it touched and merges the few thousand values above them, and the
// result is the same digest as hashing the whole file (Blake3Hasher).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/bytes.h"

namespace morvane::core {

inline constexpr uint64_t kBlake3Piece = 64 * 1024;
using Blake3Cv = std::array<uint8_t, 32>;

// The chaining value of piece `index` of a file of more than one piece:
// `data` is the piece (kBlake3Piece bytes, or fewer for the last one).
Blake3Cv blake3_piece_cv(ByteView data, uint64_t index);

// The digest (64 hex digits) of a file of `size` bytes, more than one
// piece, from its pieces' chaining values (one per piece, in order).
std::string blake3_root_hex(const std::vector<Blake3Cv>& pieces, uint64_t size);

// How many pieces a file of `size` bytes has (at least one).
inline uint64_t blake3_pieces(uint64_t size) { return size == 0 ? 1 : (size + kBlake3Piece - 1) / kBlake3Piece; }

// The digest of a file fed front to back, and the chaining value of each of
// its pieces (of a file of one piece, the value it would have as the first
// of several), so that a later change can be hashed piece by piece.
class Blake3PieceHasher {
 public:
  void update(ByteView data);
  // Once, after the last update.
  std::string finalize_hex();
  const std::vector<Blake3Cv>& pieces() const { return cvs_; }
  uint64_t size() const { return size_; }

 private:
  std::vector<uint8_t> piece_;
  std::vector<Blake3Cv> cvs_;
  uint64_t size_ = 0;
};

// The digest of a file of `size` bytes (any size) from its pieces' values,
// the first piece's bytes given for a file of one piece.
std::string blake3_digest_of_pieces(const std::vector<Blake3Cv>& pieces, uint64_t size, ByteView first_piece);

}  // namespace morvane::core
