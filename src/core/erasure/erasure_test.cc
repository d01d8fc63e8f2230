/*
 * Pins the erasure coder's exact output and its refusals. Known matrix rows and small worked
 * shards fix the parity bytes themselves, so a coder that only agrees with itself would still
 * fail. Round trips then drop shards and compare the rebuilt bytes with the input. The error tests
 * check kind and full text together, with some inputs that break two rules at once to fix which
 * one is reported.
 */
#include "core/erasure/erasure.h"

#include <gtest/gtest.h>

#include "testing/random_data.h"

#include <random>

namespace morvane::core {
namespace {

using Slots = std::vector<std::optional<Bytes>>;

using testing::random_bytes;

// Parity row i of the encoding matrix, read back through the encoder: with
// one-byte shards, data shard j set to 1 and the rest 0, parity byte i is
// E[k + i][j].
std::vector<uint8_t> parity_row(size_t k, size_t m, size_t i) {
  std::vector<uint8_t> row;
  for (size_t j = 0; j < k; ++j) {
    // k input bytes over k shards leave one byte per shard. Parity is the XOR of matrix entry
    // times data byte, so a lone 1 at j leaves just column j: for 2+1 the units {1, 0} and {0, 1}
    // give 3 and then 2.
    Bytes unit(k, 0);
    unit[j] = 1;
    row.push_back(erasure_encode(unit, k, m)[k + i][0]);
  }
  return row;
}

// A wanted row must XOR to 1, a quick check when adding a case. Equal data bytes describe a
// constant polynomial, so all-ones data gives parity 1: 3 ^ 2 = 1, and 27 ^ 28 ^ 18 ^ 20 = 7 ^ 6 =
// 1.
TEST(Erasure, MatrixRows) {
  struct Case {
    size_t k, m, row;
    std::vector<uint8_t> want;
  };
  const Case cases[] = {
      {1, 1, 0, {1}},
      {1, 3, 2, {1}},
      {2, 1, 0, {3, 2}},
      {4, 2, 0, {27, 28, 18, 20}},
      {4, 2, 1, {28, 27, 20, 18}},
      {10, 4, 0, {129, 150, 175, 184, 210, 196, 254, 232, 3, 2}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::Message() << tc.k << "+" << tc.m << " row " << tc.row);
    EXPECT_EQ(parity_row(tc.k, tc.m, tc.row), tc.want);
  }
}

TEST(Erasure, WorkedExamples) {
  const Bytes one_one = {1, 1};
  // With the 2+1 row {3, 2}, parity is 3 * a ^ 2 * b in the field: 3 ^ 2 = 1 here, and 0x30 ^ 0x02
  // = 0x32 for the next pair.
  EXPECT_EQ(erasure_encode(one_one, 2, 1)[2], Bytes{1});
  const Bytes example = {0x10, 0x01};
  EXPECT_EQ(erasure_encode(example, 2, 1)[2], Bytes{0x32});
  // k = 1: every parity shard is a copy of the data.
  const Bytes data = random_bytes(77, 5);
  for (const auto& shard : erasure_encode(data, 1, 3)) EXPECT_EQ(shard, data);
}

TEST(Erasure, ShardSizesAndPadding) {
  const Bytes in100 = random_bytes(100, 1);
  const auto a = erasure_encode(in100, 4, 2);
  ASSERT_EQ(a.size(), 6u);
  for (const auto& s : a) EXPECT_EQ(s.size(), 25u);
  EXPECT_EQ(a[3], Bytes(in100.begin() + 75, in100.end()));

  const Bytes in101 = random_bytes(101, 2);
  const auto b = erasure_encode(in101, 4, 2);
  ASSERT_EQ(b.size(), 6u);
  for (const auto& s : b) EXPECT_EQ(s.size(), 26u);
  // ceil(101 / 4) = 26, so shard 3 starts at byte 3 * 26 = 78, holds the last 23 bytes and needs 3
  // zeros.
  Bytes last(in101.begin() + 78, in101.end());
  last.insert(last.end(), {0, 0, 0});
  EXPECT_EQ(b[3], last);
  EXPECT_EQ(erasure_encode(in101, 4, 2), b);  // deterministic

  // Keeping exactly k * s bytes returns the padding too.
  Slots slots(b.begin(), b.end());
  // Losing both leaves exactly k = 4 shards, two of them parity, so the missing data has to be
  // computed.
  slots[0].reset();
  slots[1].reset();
  Bytes padded = in101;
  padded.insert(padded.end(), {0, 0, 0});
  EXPECT_EQ(erasure_reconstruct(slots, 4, 2, 104), padded);
  // keep_len only shortens: 1000 is past the 104 padded bytes and adds nothing, while 101 cuts the
  // three zeros.
  EXPECT_EQ(erasure_reconstruct(slots, 4, 2, 1000), padded);
  EXPECT_EQ(erasure_reconstruct(slots, 4, 2, 101), in101);
}

// Every subset of exactly k present slots rebuilds the input, for small codes,
// and so does the full set.
TEST(Erasure, RebuildsFromEveryKSubset) {
  for (size_t k = 1; k <= 4; ++k) {
    for (size_t m = 1; m <= 3; ++m) {
      const size_t n = k + m;
      // This length mixes even and padded splits: k = 3 gives 114 = 3 * 38 bytes, k = 4 gives 151
      // and one zero of padding.
      const Bytes data = random_bytes(k * 37 + 3, static_cast<uint32_t>(k * 10 + m));
      const auto shards = erasure_encode(data, k, m);
      ASSERT_EQ(shards.size(), n);
      for (unsigned mask = 0; mask < (1u << n); ++mask) {
        // Bit i of the mask means slot i is present. For 4+3 this keeps C(7, 4) = 35 masks and the
        // full one, out of 128.
        if (static_cast<size_t>(__builtin_popcount(mask)) != k && mask != (1u << n) - 1) continue;
        SCOPED_TRACE(::testing::Message() << k << "+" << m << " mask " << mask);
        Slots slots(n);
        for (size_t i = 0; i < n; ++i)
          if (mask & (1u << i)) slots[i] = shards[i];
        EXPECT_EQ(erasure_reconstruct(slots, k, m, data.size()), data);
      }
    }
  }
}

// Large shards run through the SIMD paths; rebuild with two data shards lost.
TEST(Erasure, LargeRebuild) {
  // 1060921 bytes over 10 shards make 106093 each, with 9 bytes of padding. Three of 14 slots are
  // dropped below, so 11 remain, one more than needed.
  const Bytes data = random_bytes((1 << 20) + 12345, 42);
  const auto shards = erasure_encode(data, 10, 4);
  Slots slots(shards.begin(), shards.end());
  slots[2].reset();
  slots[7].reset();
  slots[11].reset();
  EXPECT_EQ(erasure_reconstruct(slots, 10, 4, data.size()), data);
}

// Exceptions of other types are not caught here and fail the test through the framework.
void expect_error(const std::function<void()>& f, ErasureError::Kind kind, const std::string& text) {
  try {
    f();
    ADD_FAILURE() << "no error, expected: " << text;
  } catch (const ErasureError& e) {
    EXPECT_EQ(e.kind(), kind);
    EXPECT_EQ(e.what(), text);
  }
}

TEST(Erasure, EncodeErrors) {
  using K = ErasureError::Kind;
  const Bytes data(10, 1);
  const std::string pre = "Reed-Solomon encode error: ";
  // With both counts zero, the data count is the one reported.
  expect_error([&] { erasure_encode(data, 0, 0); }, K::Encode, pre + kRsTooFewDataShards);
  expect_error([&] { erasure_encode(data, 0, 2); }, K::Encode, pre + kRsTooFewDataShards);
  expect_error([&] { erasure_encode(data, 4, 0); }, K::Encode, pre + kRsTooFewParityShards);
  expect_error([&] { erasure_encode(data, 200, 57); }, K::Encode, pre + kRsTooManyShards);
  expect_error([&] { erasure_encode(Bytes{}, 4, 2); }, K::Encode, pre + kRsEmptyShard);
  // 256 shards in total is the largest accepted code; 257 above is refused. The 10 bytes give
  // one-byte shards, so data shards 10 to 199 are pure padding.
  EXPECT_EQ(erasure_encode(data, 200, 56).size(), 256u);
}

TEST(Erasure, ReconstructErrorsInOrder) {
  using K = ErasureError::Kind;
  const auto shards = erasure_encode(random_bytes(100, 3), 4, 2);
  const Slots full(shards.begin(), shards.end());
  const std::string pre = "Reed-Solomon reconstruct error: ";

  struct Case {
    const char* name;
    Slots slots;
    size_t k, m;
    K kind;
    std::string text;
  };
  Slots too_many = full;
  too_many.push_back(shards[0]);
  Slots three(full.begin(), full.begin() + 3);
  // The added slots are empty, so the slot count matches 4 + 2 and only the number present is
  // short.
  three.resize(6);
  Slots short_one = full;
  short_one[4]->pop_back();
  Slots first_empty = full;
  first_empty[0] = Bytes{};
  // Here shard 0 has 25 bytes, so an empty shard 5 counts as a wrong size. Only an empty first
  // shard gets the zero-length message, even when the others differ from it.
  Slots later_empty = full;
  later_empty[5] = Bytes{};
  Slots empty_but_few = Slots(6);
  empty_but_few[0] = Bytes{};

  const Case cases[] = {
      {"one slot too many", too_many, 4, 2, K::ShardCountMismatch, "Shard count mismatch"},
      {"one slot too few", Slots(full.begin(), full.end() - 1), 4, 2, K::ShardCountMismatch,
       "Shard count mismatch"},
      {"k - 1 present", three, 4, 2, K::InsufficientShards,
       "Not enough shards to reconstruct (need 4, got 3)"},
      {"too few before lengths", empty_but_few, 4, 2, K::InsufficientShards,
       "Not enough shards to reconstruct (need 4, got 1)"},
      {"k = 0", Slots(2, Bytes{1}), 0, 2, K::Reconstruct, pre + kRsTooFewDataShards},
      {"k = 0 and m = 0", Slots{}, 0, 0, K::Reconstruct, pre + kRsTooFewDataShards},
      {"m = 0", Slots(3, Bytes{1}), 3, 0, K::Reconstruct, pre + kRsTooFewParityShards},
      {"n > 256", Slots(257, Bytes{1}), 200, 57, K::Reconstruct, pre + kRsTooManyShards},
      {"m = 0 before lengths", Slots{Bytes{}, Bytes{1, 2}}, 2, 0, K::Reconstruct,
       pre + kRsTooFewParityShards},
      {"one byte short", short_one, 4, 2, K::Reconstruct, pre + kRsIncorrectShardSize},
      {"first empty", first_empty, 4, 2, K::Reconstruct, pre + kRsEmptyShard},
      {"later empty", later_empty, 4, 2, K::Reconstruct, pre + kRsIncorrectShardSize},
      {"all empty", Slots(6, Bytes{}), 4, 2, K::Reconstruct, pre + kRsEmptyShard},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    expect_error([&] { erasure_reconstruct(tc.slots, tc.k, tc.m, 100); }, tc.kind, tc.text);
  }
}

TEST(Erasure, ErrorDebugForms) {
  EXPECT_EQ(ErasureError::insufficient_shards(4, 3).debug(),
            "InsufficientShards { need: 4, got: 3 }");
  const auto e = ErasureError::insufficient_shards(4, 3);
  EXPECT_EQ(e.need(), 4u);
  EXPECT_EQ(e.got(), 3u);
  EXPECT_EQ(ErasureError::shard_count_mismatch().debug(), "ShardCountMismatch");
  EXPECT_EQ(ErasureError::encode("x").debug(), "Encode(\"x\")");
  EXPECT_EQ(ErasureError::reconstruct("y").debug(), "Reconstruct(\"y\")");
  EXPECT_STREQ(ErasureError::reconstruct("y").what(), "Reed-Solomon reconstruct error: y");
}

}  // namespace
}  // namespace morvane::core
