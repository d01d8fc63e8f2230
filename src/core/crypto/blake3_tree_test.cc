#include "core/crypto/blake3_tree.h"

#include <gtest/gtest.h>

#include "core/crypto/crypto.h"

namespace morvane::core {
namespace {

// Piece by piece, the digest is the one of the whole, at sizes on and off
// the edges of chunks, pieces and powers of two; a changed piece rehashed
// alone gives the changed file's digest.
TEST(Blake3Tree, PiecesGiveTheDigestOfTheWhole) {
  constexpr uint64_t P = kBlake3Piece;
  for (uint64_t size : {P + 1, 2 * P, 2 * P + 1, 3 * P + 1000, 5 * P, 8 * P + 1023, 17 * P + 1025}) {
    SCOPED_TRACE(size);
    Bytes data(size);
    for (uint64_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 131 + i / 977);
    std::vector<Blake3Cv> pieces;
    auto piece = [&](uint64_t i) {
      return ByteView(data.data() + i * P, static_cast<size_t>(std::min(P, size - i * P)));
    };
    for (uint64_t i = 0; i < blake3_pieces(size); ++i) pieces.push_back(blake3_piece_cv(piece(i), i));
    EXPECT_EQ(blake3_root_hex(pieces, size), blake3_hex(data));
    data[size / 2] ^= 0x5a;
    pieces[size / 2 / P] = blake3_piece_cv(piece(size / 2 / P), size / 2 / P);
    EXPECT_EQ(blake3_root_hex(pieces, size), blake3_hex(data));
  }
}

// Fed in uneven slices, the piece hasher gives the digest of the whole and
// the value of each piece, a file of one piece or none included.
TEST(Blake3Tree, APieceHasherGivesTheDigestAndEachPiece) {
  constexpr uint64_t P = kBlake3Piece;
  for (uint64_t size : {uint64_t{0}, uint64_t{1}, P - 1, P, P + 1, 3 * P + 5}) {
    SCOPED_TRACE(size);
    Bytes data(size);
    for (uint64_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 17 + i / 301);
    Blake3PieceHasher h;
    for (uint64_t at = 0, step = 1; at < size; at += step, step = step * 3 + 7)
      h.update(ByteView(data.data() + at, static_cast<size_t>(std::min(step, size - at))));
    EXPECT_EQ(h.finalize_hex(), blake3_hex(data));
    ASSERT_EQ(h.pieces().size(), blake3_pieces(size));
    for (uint64_t i = 0; i < h.pieces().size(); ++i) {
      const auto piece = ByteView(data.data() + i * P, static_cast<size_t>(std::min(P, size - i * P)));
      EXPECT_EQ(h.pieces()[i], blake3_piece_cv(piece, i)) << i;
    }
  }
}

}  // namespace
}  // namespace morvane::core
