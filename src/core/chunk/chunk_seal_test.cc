/*
 * Checks that seal_chunk's single pass gives what compressing, encrypting, hashing and
 * erasure-coding give as separate calls, and that open_chunk undoes it. Since nonces are random,
 * ciphertexts cannot be compared with a fixed expectation; the tests decrypt under the nonce the
 * sealer returned and recompute the id and shards from the ciphertext it produced. Inputs come in
 * two kinds, random bytes and repetitive text, to take both the stored and the compressed path.
 * The remaining tests cover lost shards, damaged input, empty chunks and invalid shard counts.
 */
#include "core/chunk/chunk_seal.h"

#include <gtest/gtest.h>

#include "testing/random_data.h"

#include <optional>
#include <random>

#include "core/chunk/chunking.h"
#include "core/crypto/crypto.h"
#include "core/erasure/erasure.h"

namespace morvane::core {
namespace {

using testing::random_bytes;

// Words from a small vocabulary: zstd keeps the frame.
Bytes text_bytes(size_t n, uint32_t seed) {
  static const char* words[] = {"alpha ", "beta ", "gamma ", "delta, ", "epsilon.\n", "zeta "};
  // A fixed seed gives the same text on each run, so a failing size can be reproduced.
  std::mt19937 rng(seed);
  Bytes b;
  // The loop can overshoot n by at most 8 bytes, as the longest word has 9, so the spare 16 avoid
  // a reallocation and the final resize only cuts.
  b.reserve(n + 16);
  while (b.size() < n) {
    const char* w = words[rng() % 6];
    b.insert(b.end(), w, w + std::char_traits<char>::length(w));
  }
  b.resize(n);
  return b;
}

// Drawn once per process and then shared, so whatever one call seals another can open.
const Key& test_key() {
  static const Key key = random_array<32>();
  return key;
}

// What the separate calls give for a chunk sealed with `sealed.nonce`: the
// stored bytes and their shards. Encryption under a given nonce is checked by
// decrypting, since encrypt_data draws its own.
void expect_same_as_separate_calls(ByteView plain, size_t k, size_t m) {
  const SealedChunk sealed = seal_chunk(plain, test_key(), k, m);
  const auto frame = maybe_compress(plain);
  const Bytes stored = frame ? *frame : Bytes(plain.begin(), plain.end());
  EXPECT_EQ(sealed.is_compressed, frame.has_value());
  ASSERT_EQ(sealed.encrypted_size, stored.size() + kGcmTagSize);

  // The ciphertext is the data shards cut to its length.
  Bytes ciphertext;
  for (size_t j = 0; j < k; ++j)
    ciphertext.insert(ciphertext.end(), sealed.shards[j].begin(), sealed.shards[j].end());
  // Must come before the resize, which would fill a ciphertext that is too short with zeros and
  // hide the fault.
  ASSERT_GE(ciphertext.size(), sealed.encrypted_size);
  ciphertext.resize(sealed.encrypted_size);

  EXPECT_EQ(decrypt_data(ciphertext, test_key(), sealed.nonce), stored);
  EXPECT_EQ(sealed.chunk_id, blake3_hex(ciphertext));
  // Compares the parity shards and the zero padding at the end of the data shards as well, neither
  // of which the checks above see.
  EXPECT_EQ(sealed.shards, erasure_encode(ciphertext, k, m));
}

struct Code {
  size_t k, m;
};
// 200+56 makes 256 shards, the most the coder takes: 200+57 is refused in the last test. 3+5 has
// more parity than data.
const Code kCodes[] = {{1, 1}, {2, 1}, {4, 2}, {10, 4}, {3, 5}, {200, 56}};

TEST(ChunkSeal, SameAsSeparateCalls) {
  // Sizes around the sealer's 64 KiB pieces and zstd's 128 KiB blocks, sizes
  // not divisible by k, and tiny ones where whole data shards are padding.
  const size_t sizes[] = {1, 2, 15, 17, 1000, 65535, 65536 + 7, 131072, 300001, 1u << 20};
  for (const auto& code : kCodes) {
    // With k = 200 and one random byte, the ciphertext is 1 + 16 = 17 bytes and each shard holds
    // one byte, so 183 data shards are nothing but padding.
    for (size_t n : sizes) {
      for (int kind = 0; kind < 2; ++kind) {
        SCOPED_TRACE(::testing::Message() << code.k << "+" << code.m << " size " << n
                                        << (kind ? " text" : " random"));
        const Bytes plain = kind ? text_bytes(n, static_cast<uint32_t>(n)) :
                                   random_bytes(n, static_cast<uint32_t>(n));
        expect_same_as_separate_calls(plain, code.k, code.m);
      }
    }
  }
}

TEST(ChunkSeal, BothDecisionsTaken) {
  const Bytes text = text_bytes(4 << 20, 1);
  const Bytes random = random_bytes(4 << 20, 2);
  EXPECT_TRUE(seal_chunk(text, test_key(), 4, 2).is_compressed);
  EXPECT_FALSE(seal_chunk(random, test_key(), 4, 2).is_compressed);
  expect_same_as_separate_calls(text, 4, 2);
  expect_same_as_separate_calls(random, 10, 4);
}

// Any k shards rebuild the ciphertext, which opens to the plain bytes.
TEST(ChunkSeal, AnyKShardsGiveThePlainBytesBack) {
  for (const auto& code : {Code{4, 2}, Code{3, 3}, Code{10, 4}}) {
    for (size_t n : {size_t{1}, size_t{4099}, size_t{200000}}) {
      for (int kind = 0; kind < 2; ++kind) {
        SCOPED_TRACE(::testing::Message() << code.k << "+" << code.m << " size " << n
                                        << (kind ? " text" : " random"));
        const Bytes plain = kind ? text_bytes(n, 7) : random_bytes(n, 7);
        const SealedChunk sealed = seal_chunk(plain, test_key(), code.k, code.m);
        const size_t n_shards = code.k + code.m;
        ASSERT_EQ(sealed.shards.size(), n_shards);
        // Drop m shards in several patterns: leading, trailing, spread.
        for (size_t shift = 0; shift < n_shards; shift += 2) {
          // Copied afresh for each pattern, because the previous round emptied some slots.
          std::vector<std::optional<Bytes>> slots(sealed.shards.begin(), sealed.shards.end());
          // Steps of two wrap around the end: for 4+2 with shift 4 this drops shards 4 and 0, one
          // parity and one data.
          for (size_t i = 0; i < code.m; ++i) slots[(shift + i * 2) % n_shards].reset();
          size_t present = 0;
          for (const auto& s : slots) present += s.has_value();
          if (present < code.k) continue;
          const Bytes ciphertext =
              erasure_reconstruct(slots, code.k, code.m, sealed.encrypted_size);
          // The rebuild is given encrypted_size so that it can cut off the padding; a byte too
          // many or too few would change the hash.
          EXPECT_EQ(blake3_hex(ciphertext), sealed.chunk_id);
          EXPECT_EQ(maybe_decompress(decrypt_data(ciphertext, test_key(), sealed.nonce),
                                     sealed.is_compressed),
                    plain);
        }
      }
    }
  }
}

// The ciphertext (data shards cut to its length) of a sealed chunk.
Bytes ciphertext_of(const SealedChunk& sealed) {
  Bytes out;
  for (const auto& s : sealed.shards) {
    // Stops before the parity shards once enough bytes are gathered. For 300001 uncompressed bytes
    // sealed as 4+2, the ciphertext is 300017 bytes and a shard 75005, so four shards give 300020
    // and the resize drops three bytes of padding.
    if (out.size() >= sealed.encrypted_size) break;
    out.insert(out.end(), s.begin(), s.end());
  }
  out.resize(sealed.encrypted_size);
  return out;
}

TEST(ChunkSeal, OpenGivesThePlainBytesBack) {
  for (int kind = 0; kind < 2; ++kind) {
    const Bytes plain = kind ? text_bytes(300001, 9) : random_bytes(300001, 9);
    const SealedChunk sealed = seal_chunk(plain, test_key(), 4, 2);
    // Kept in a named string because ChunkSeal holds only views; a temporary would be gone before
    // open_chunk reads it.
    const std::string nonce_hex = to_hex(sealed.nonce);
    const ChunkSeal seal{sealed.chunk_id, nonce_hex, sealed.is_compressed};
    EXPECT_EQ(open_chunk(ciphertext_of(sealed), seal, test_key()), plain);
    EXPECT_EQ(open_chunk(ciphertext_of(sealed), seal, test_key(), IdCheck::already_checked), plain);
  }
}

// Each way a chunk fails to open, with the lines its error chain shows.
TEST(ChunkSeal, OpenRefusesWhatDoesNotOpen) {
  const Bytes plain = text_bytes(5000, 10);
  const SealedChunk sealed = seal_chunk(plain, test_key(), 4, 2);
  const Bytes good = ciphertext_of(sealed);
  Bytes flipped = good;
  // One flipped bit leaves the length unchanged, so only the content hash or the GCM tag can
  // notice it.
  flipped[3] ^= 1;
  const std::string nonce_hex = to_hex(sealed.nonce);
  const Key other_key = random_array<32>();
  // One failing attempt; the chain lists the expected messages from the outermost inwards.
  struct Case {
    const char* what;
    Bytes ciphertext;
    std::string nonce_hex;
    const Key* key;
    IdCheck id;
    std::vector<std::string> chain;  // empty: ChunkIdMismatch
  };
  const std::string decrypt_line = "AES-GCM decryption — wrong key or corrupted chunk";
  // A 12-byte nonce is 24 hex digits. Dropping one leaves 23, which fails while decoding; dropping
  // two leaves 22 valid digits, which decode but have the wrong length, so that error carries no
  // "Decoding nonce" line. The nonce cases use undamaged ciphertext because the id is checked
  // first.
  const Case cases[] = {
      {"damaged bytes", flipped, nonce_hex, &test_key(), IdCheck::check, {}},
      {"damaged bytes, id taken as checked", flipped, nonce_hex, &test_key(),
       IdCheck::already_checked, {decrypt_line}},
      {"wrong key", good, nonce_hex, &other_key, IdCheck::check, {decrypt_line}},
      {"odd nonce", good, nonce_hex.substr(1), &test_key(), IdCheck::check,
       {"Decoding nonce", "Odd number of digits"}},
      {"non-hex nonce", good, "zz" + nonce_hex.substr(2), &test_key(), IdCheck::check,
       {"Decoding nonce", "Invalid character 'z' at position 0"}},
      {"short nonce", good, nonce_hex.substr(2), &test_key(), IdCheck::check,
       {"Invalid nonce length"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ChunkSeal seal{sealed.chunk_id, c.nonce_hex, sealed.is_compressed};
    try {
      open_chunk(c.ciphertext, seal, *c.key, c.id);
      ADD_FAILURE() << "opened";
    } catch (const ChunkIdMismatch&) {
      EXPECT_TRUE(c.chain.empty());
    } catch (const std::exception& e) {
      const auto chain = error_chain(e);
      // Guards the iterator arithmetic below. Only the leading lines are compared, so the cause
      // beneath the decryption message is not pinned.
      ASSERT_GE(chain.size(), c.chain.size());
      EXPECT_EQ(std::vector<std::string>(chain.begin(), chain.begin() + c.chain.size()), c.chain);
    }
  }
}

TEST(ChunkSeal, FreshNoncePerChunk) {
  const Bytes plain = random_bytes(5000, 3);
  const SealedChunk a = seal_chunk(plain, test_key(), 4, 2);
  const SealedChunk b = seal_chunk(plain, test_key(), 4, 2);
  EXPECT_NE(a.nonce, b.nonce);
  // The id is the hash of the ciphertext, so equal plain bytes under different nonces get
  // different ids.
  EXPECT_NE(a.chunk_id, b.chunk_id);
}

TEST(ChunkSeal, EmptyChunkIsTheTagAlone) {
  const SealedChunk sealed = seal_chunk({}, test_key(), 4, 2);
  EXPECT_FALSE(sealed.is_compressed);
  EXPECT_EQ(sealed.encrypted_size, kGcmTagSize);
  ASSERT_EQ(sealed.shards.size(), 6u);
  // The 16-byte tag over four data shards gives (16 + 3) / 4 = 4 bytes each, and parity shards
  // have the same length.
  for (const auto& s : sealed.shards) EXPECT_EQ(s.size(), 4u);
  const Bytes ciphertext = erasure_reconstruct(
      std::vector<std::optional<Bytes>>(sealed.shards.begin(), sealed.shards.end()), 4, 2,
      kGcmTagSize);
  EXPECT_TRUE(decrypt_data(ciphertext, test_key(), sealed.nonce).empty());
}

// The counts have to be refused before any sealing work, since the shard size is found by dividing
// by k and k = 0 is one of the cases.
TEST(ChunkSeal, RefusesInvalidCountsAsTheCoderDoes) {
  const Bytes plain = random_bytes(100, 4);
  struct Case {
    size_t k, m;
    const char* why;
  };
  for (const auto& c : {Case{0, 2, kRsTooFewDataShards}, Case{4, 0, kRsTooFewParityShards},
                        Case{200, 57, kRsTooManyShards}}) {
    try {
      seal_chunk(plain, test_key(), c.k, c.m);
      ADD_FAILURE() << c.k << "+" << c.m << " accepted";
    } catch (const ErasureError& e) {
      EXPECT_EQ(e.kind(), ErasureError::Kind::Encode);
      EXPECT_EQ(e.message(), c.why);
    }
  }
}

}  // namespace
}  // namespace morvane::core
