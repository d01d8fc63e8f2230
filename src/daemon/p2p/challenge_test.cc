/*
 * Checks the challenge functions against shards with known contents, once through a real store in
 * a temporary root and once against bytes in memory. The store tests build challenges by hand to
 * reach exact edges, while the tests of the two builders repeat random draws and assert bounds
 * that must hold for each draw. Answers are compared as exact hex text, errors by their full
 * message.
 */
#include "daemon/p2p/challenge.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/env/env.h"
#include "testing/temp_root.h"
#include "testing/real_env.h"

namespace morvane::daemon::p2p {
namespace {

class ChallengeTest : public ::testing::Test {
 protected:
  ChallengeTest() {
    shard_.resize(100);
    // Multiplying by 7 gives 100 different bytes modulo 256, so a range shifted by even one byte
    // cannot match by chance.
    for (size_t i = 0; i < shard_.size(); ++i) shard_[i] = static_cast<uint8_t>(i * 7);
    store_.store_shard("ab_0", shard_);
  }
  static core::Challenge ask(uint64_t offset, uint32_t length, std::string id = "ab_0") {
    return core::Challenge{"CHALLENGE", std::move(id), offset, length};
  }
  // Takes a half-open range, so hex_of(10, 30) covers the 20 bytes that ask(10, 20) asks for.
  std::string hex_of(size_t from, size_t to) const {
    return core::to_hex(core::ByteView(shard_.data() + from, to - from));
  }

  testing::TempRoot root_;
  core::ShardStore store_{morvane::testing::real_env(), root_.layout()};
  core::Bytes shard_;
};

TEST(NewChallenge, DrawsWithinTheRangesAndCoversThem) {
  uint64_t max_offset = 0;
  uint32_t min_len = UINT32_MAX, max_len = 0;
  // A length below 100 comes up in 68 of 4065 cases, so about 330 of these draws should have one.
  for (int i = 0; i < 20000; ++i) {
    const auto c = new_challenge("ab_1");
    ASSERT_EQ(c.type, "CHALLENGE");
    ASSERT_EQ(c.fragment_id, "ab_1");
    ASSERT_LT(c.offset, 1048576u);
    ASSERT_GE(c.length, 32u);
    ASSERT_LE(c.length, 4096u);
    max_offset = std::max(max_offset, c.offset);
    min_len = std::min(min_len, c.length);
    max_len = std::max(max_len, c.length);
  }
  // Draws reach near both ends (the chance of missing this by luck is nil).
  EXPECT_GT(max_offset, 1048576u * 9 / 10);
  EXPECT_LT(min_len, 100u);
  EXPECT_GT(max_len, 4000u);
}

TEST_F(ChallengeTest, AnswersAndVerifiesRanges) {
  // The expected data shows how a range is cut at the shard's end: offset 90 with length 50 yields
  // only bytes 90 to 99. The largest offset also shows that adding the length to it does not wrap
  // round to the shard's start.
  struct Case {
    uint64_t offset;
    uint32_t length;
    std::string data;
  } cases[] = {
      {10, 20, hex_of(10, 30)},  // inside
      {90, 50, hex_of(90, 100)},  // runs past the end: the tail only
      {100, 32, ""},              // at the end
      {UINT64_MAX, 4096, ""},     // far past it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    const auto challenge = ask(c.offset, c.length);
    const auto answer = answer_challenge(store_, challenge);
    EXPECT_EQ(answer, (core::ChallengeResponse{"CHALLENGE_RESP", "ab_0", c.data}));
    EXPECT_TRUE(verify_challenge_response(store_, challenge, answer));
  }
}

TEST_F(ChallengeTest, VerifierComparesBytes) {
  const auto challenge = ask(10, 20);
  // Upper-case hex must pass because the decoded bytes are compared, not the text. The type "x" in
  // these answers passes too, since the verifier looks only at the fragment id and the data.
  auto upper = hex_of(10, 30);
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_TRUE(verify_challenge_response(store_, challenge, {"x", "ab_0", upper}));
  EXPECT_FALSE(verify_challenge_response(store_, challenge, {"x", "ab_0", hex_of(11, 31)}));
  // A correct prefix that is one byte short must fail, so the lengths have to agree as well.
  EXPECT_FALSE(verify_challenge_response(store_, challenge, {"x", "ab_0", hex_of(10, 29)}));
  EXPECT_FALSE(verify_challenge_response(store_, challenge, {"x", "ab_0", "zz"}));
  // Undecodable data counts as empty, which an empty range accepts.
  EXPECT_TRUE(verify_challenge_response(store_, ask(200, 32), {"x", "ab_0", "zz"}));
  // Another fragment id: false without a read, even for a shard not held here.
  EXPECT_FALSE(verify_challenge_response(store_, ask(0, 32, "cd_9"), {"x", "CD_9", ""}));
}

TEST_F(ChallengeTest, StoreFailuresBecomeStoreErrors) {
  struct Case {
    core::Challenge challenge;
    std::string text;
  } cases[] = {
      {ask(0, 32, "cd_9"), "Store error: Shard not found: cd_9"},
      {ask(0, 4097), "Store error: Invalid fragment ID: read length 4097 exceeds max 4096"},
      {ask(0, 2000000), "Store error: Invalid fragment ID: read length 2000000 exceeds max 4096"},
      {ask(0, 32, "../x"), "Store error: Invalid fragment ID: fragment_id contains illegal characters: ../x"},
  };
  for (const auto& c : cases) {
    // Runs each case through both entry points, since answering and verifying must report the same
    // error. The response repeats the challenge's fragment id; with another id the verifier would
    // return false before it reached the store.
    for (int verify = 0; verify < 2; ++verify) {
      try {
        if (verify) verify_challenge_response(store_, c.challenge, {"x", c.challenge.fragment_id, ""});
        else answer_challenge(store_, c.challenge);
        ADD_FAILURE() << "no error for " << c.text;
      } catch (const ChallengeError& e) {
        EXPECT_EQ(e.what(), c.text);
        EXPECT_EQ(e.kind(), ChallengeError::Kind::Store);
      }
    }
  }
  EXPECT_STREQ(ChallengeError::timeout().what(), "Challenge timed out");
  EXPECT_STREQ(ChallengeError::http("connection refused").what(), "HTTP error: connection refused");
}

}  // namespace
}  // namespace morvane::daemon::p2p

namespace morvane::daemon::p2p {
namespace {

// Challenges made against a known shard stay inside it, so every answer
// carries stored bytes, and only those bytes match.
TEST(ChallengeWithin, RangesLieInsideTheShardAndOnlyItsBytesMatch) {
  // The lengths sit on either side of the limits: 1 and 31 are shorter than the minimum, 32 and
  // 4096 equal the two limits, and 2 MiB is larger than the offset span of new_challenge.
  for (uint64_t len : {1ull, 31ull, 32ull, 4096ull, 5000ull, 2ull << 20}) {
    SCOPED_TRACE(len);
    core::Bytes shard(len);
    for (size_t i = 0; i < len; ++i) shard[i] = static_cast<uint8_t>(i * 13 + 5);
    for (int i = 0; i < 200; ++i) {
      const auto c = new_challenge_within("ab_2", len);
      ASSERT_GE(c.length, std::min<uint64_t>(len, 32));
      ASSERT_LE(c.length, std::min<uint64_t>(len, 4096));
      ASSERT_LE(c.offset + c.length, len);
      const core::ByteView range(shard.data() + c.offset, c.length);
      core::ChallengeResponse r{"CHALLENGE_RESP", "ab_2", core::to_hex(range)};
      EXPECT_TRUE(challenge_answer_matches(c, r, shard));
      r.fragment_id = "ab_3";
      EXPECT_FALSE(challenge_answer_matches(c, r, shard));
      core::Bytes wrong(range.begin(), range.end());
      // Flips one bit of the last byte and keeps the length, so only a comparison that reaches the
      // end of the range notices. The range is never empty here, because each shard has at least
      // one byte.
      wrong.back() ^= 1;
      r = {"CHALLENGE_RESP", "ab_2", core::to_hex(wrong)};
      EXPECT_FALSE(challenge_answer_matches(c, r, shard));
      // Undecodable data becomes an empty answer, which cannot equal a range of one byte or more.
      r.data = "zz";
      EXPECT_FALSE(challenge_answer_matches(c, r, shard));
    }
  }
}

}  // namespace
}  // namespace morvane::daemon::p2p
