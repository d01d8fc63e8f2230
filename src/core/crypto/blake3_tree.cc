#include "core/crypto/blake3_tree.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/crypto/crypto.h"

// The compression function of the BLAKE3 library this project builds from
// its C sources (the portable or the fastest the processor offers).
extern "C" void blake3_compress_in_place(uint32_t cv[8], const uint8_t block[64], uint8_t block_len,
                                         uint64_t counter, uint8_t flags);

namespace morvane::core {
namespace {

constexpr std::array<uint32_t, 8> kIv{0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                      0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr uint8_t kChunkStart = 1;
constexpr uint8_t kChunkEnd = 2;
constexpr uint8_t kParent = 4;
constexpr uint8_t kRoot = 8;
constexpr size_t kChunk = 1024;
constexpr size_t kBlock = 64;
constexpr uint64_t kChunksPerPiece = kBlake3Piece / kChunk;

using Words = std::array<uint32_t, 8>;

void store_words(const Words& w, uint8_t* out) {
  for (size_t i = 0; i < w.size(); ++i) {
    for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<uint8_t>(w[i] >> (8 * b));
  }
}

Words load_words(const uint8_t* in) {
  Words w{};
  for (size_t i = 0; i < w.size(); ++i) {
    for (int b = 3; b >= 0; --b) w[i] = (w[i] << 8) | in[4 * i + b];
  }
  return w;
}

// A chunk's chaining value (never the root: the file has more than a piece).
Words chunk_cv(const uint8_t* p, size_t len, uint64_t counter) {
  Words cv = kIv;
  const size_t blocks = std::max<size_t>(1, (len + kBlock - 1) / kBlock);
  for (size_t b = 0; b < blocks; ++b) {
    uint8_t block[kBlock] = {};
    const size_t n = std::min(kBlock, len - b * kBlock);
    if (n > 0) std::memcpy(block, p + b * kBlock, n);
    const uint8_t flags = static_cast<uint8_t>((b == 0 ? kChunkStart : 0) | (b + 1 == blocks ? kChunkEnd : 0));
    blake3_compress_in_place(cv.data(), block, static_cast<uint8_t>(n), counter, flags);
  }
  return cv;
}

Words parent_cv(const Words& left, const Words& right, uint8_t flags) {
  uint8_t block[kBlock];
  store_words(left, block);
  store_words(right, block + 32);
  Words cv = kIv;
  blake3_compress_in_place(cv.data(), block, kBlock, 0, static_cast<uint8_t>(kParent | flags));
  return cv;
}

// The largest power of two below n (n >= 2): where BLAKE3 splits n chunks.
uint64_t left_part(uint64_t n) { return std::bit_floor(n - 1); }

// Merges nodes [lo, lo + n) of equal weight (chunks each) as the tree does.
Words merge(const std::vector<Words>& nodes, size_t lo, size_t n, uint8_t flags) {
  if (n == 1) return nodes[lo];
  const size_t left = static_cast<size_t>(left_part(n));
  return parent_cv(merge(nodes, lo, left, 0), merge(nodes, lo + left, n - left, 0), flags);
}

// Merges pieces [lo, hi), holding `chunks` chunks in all.
Words merge_pieces(const std::vector<Words>& pieces, size_t lo, size_t hi, uint64_t chunks, uint8_t flags) {
  if (hi - lo == 1) return pieces[lo];
  // The split falls on a piece's edge: more than a piece's chunks are split
  // at a power of two of at least a piece.
  const uint64_t left_chunks = left_part(chunks);
  const size_t mid = lo + static_cast<size_t>(left_chunks / kChunksPerPiece);
  return parent_cv(merge_pieces(pieces, lo, mid, left_chunks, 0),
                   merge_pieces(pieces, mid, hi, chunks - left_chunks, 0), flags);
}

}  // namespace

Blake3Cv blake3_piece_cv(ByteView data, uint64_t index) {
  std::vector<Words> chunks;
  chunks.reserve(kChunksPerPiece);
  for (size_t at = 0; at < data.size() || chunks.empty(); at += kChunk) {
    const size_t len = std::min(kChunk, data.size() - at);
    chunks.push_back(chunk_cv(data.data() + at, len, index * kChunksPerPiece + chunks.size()));
  }
  Blake3Cv out{};
  store_words(merge(chunks, 0, chunks.size(), 0), out.data());
  return out;
}

std::string blake3_root_hex(const std::vector<Blake3Cv>& pieces, uint64_t size) {
  std::vector<Words> words;
  words.reserve(pieces.size());
  for (const auto& p : pieces) words.push_back(load_words(p.data()));
  const uint64_t chunks = (size + kChunk - 1) / kChunk;
  uint8_t out[32];
  store_words(merge_pieces(words, 0, words.size(), chunks, kRoot), out);
  return to_hex(ByteView(out, sizeof out));
}

void Blake3PieceHasher::update(ByteView data) {
  size_ += data.size();
  while (!data.empty()) {
    // A whole piece waits until more follows: a file of exactly one piece
    // is hashed as a root.
    if (piece_.size() == kBlake3Piece) {
      cvs_.push_back(blake3_piece_cv(piece_, cvs_.size()));
      piece_.clear();
    }
    const size_t take = std::min<size_t>(data.size(), kBlake3Piece - piece_.size());
    piece_.insert(piece_.end(), data.begin(), data.begin() + take);
    data = data.subspan(take);
  }
}

std::string Blake3PieceHasher::finalize_hex() {
  if (size_ <= kBlake3Piece) {
    cvs_.assign(1, blake3_piece_cv(piece_, 0));
    return blake3_hex(ByteView(piece_));
  }
  if (!piece_.empty()) cvs_.push_back(blake3_piece_cv(piece_, cvs_.size()));
  piece_.clear();
  return blake3_root_hex(cvs_, size_);
}

std::string blake3_digest_of_pieces(const std::vector<Blake3Cv>& pieces, uint64_t size, ByteView first_piece) {
  if (size <= kBlake3Piece) return blake3_hex(first_piece);
  return blake3_root_hex(pieces, size);
}

}  // namespace morvane::core
