/*
 * Builds challenges over random byte ranges and checks the hex answers, either against bytes the
 * caller already holds or against a range read from the shard store. Answering and store-backed
 * checking both read through read_range, so they share its length cap and its turning of store
 * errors into ChallengeError. Both builders draw their numbers through uniform_below, whose
 * argument must not be zero.
 */
#include "daemon/p2p/challenge.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/bytes.h"

namespace morvane::daemon::p2p {

ChallengeError ChallengeError::store(const core::StoreError& e) {
  return ChallengeError(Kind::Store, fmt::format("Store error: {}", e.what()), e);
}
ChallengeError ChallengeError::timeout() { return ChallengeError(Kind::Timeout, "Challenge timed out"); }
ChallengeError ChallengeError::http(std::string text) {
  return ChallengeError(Kind::Http, fmt::format("HTTP error: {}", text));
}

namespace {

uint32_t random_u32() {
  uint32_t v = 0;
  core::random_fill(reinterpret_cast<uint8_t*>(&v), sizeof v);
  return v;
}

// Uniform in [0, n) without modulo bias (rejection of the uneven tail).
uint32_t uniform_below(uint32_t n) {
  // The limit is a multiple of n, so each remainder is equally likely below it. For n = 10 it is
  // 4294967290, and the six values from there up are drawn again.
  const uint32_t limit = UINT32_MAX - UINT32_MAX % n;
  for (;;) {
    const uint32_t v = random_u32();
    if (v < limit) return v % n;
  }
}

core::Bytes read_range(core::ShardStore& store, const core::Challenge& c) {
  try {
    // Checked before the store is touched; thrown as a StoreError so that the catch below wraps it
    // like a failed read.
    if (c.length > kMaxChallengeLength) {
      throw core::StoreError::invalid_id(
          fmt::format("read length {} exceeds max {}", c.length, kMaxChallengeLength));
    }
    return store.read_shard_range(c.fragment_id, c.offset, c.length);
  } catch (const core::StoreError& e) {
    throw ChallengeError::store(e);
  }
}

}  // namespace

core::Challenge new_challenge(std::string fragment_id) {
  core::Challenge c;
  c.type = "CHALLENGE";
  c.fragment_id = std::move(fragment_id);
  c.offset = uniform_below(static_cast<uint32_t>(kChallengeOffsetSpan));
  c.length = kMinChallengeLength + uniform_below(kMaxChallengeLength - kMinChallengeLength + 1);
  return c;
}

core::Challenge new_challenge_within(std::string fragment_id, uint64_t shard_len) {
  core::Challenge c = new_challenge(std::move(fragment_id));
  // Cutting the length first keeps the subtraction below from wrapping.
  c.length = static_cast<uint32_t>(std::min<uint64_t>(c.length, shard_len));
  // Counts the possible starts: 5000 bytes and length 4096 give 905, offsets 0 to 904. The cap
  // before the + 1 keeps the count within 32 bits and above zero.
  const uint64_t span = std::min<uint64_t>(shard_len - c.length, UINT32_MAX - 1) + 1;
  c.offset = uniform_below(static_cast<uint32_t>(span));
  return c;
}

bool challenge_answer_matches(const core::Challenge& challenge,
                              const core::ChallengeResponse& response, core::ByteView shard) {
  if (response.fragment_id != challenge.fragment_id) return false;
  // Clamping the start first means that a huge offset gives an empty range and the sum for the end
  // cannot wrap.
  const uint64_t from = std::min<uint64_t>(challenge.offset, shard.size());
  const uint64_t to = std::min<uint64_t>(from + challenge.length, shard.size());
  const core::Bytes got = core::from_hex(response.data).value_or(core::Bytes{});
  return std::equal(got.begin(), got.end(), shard.begin() + static_cast<ptrdiff_t>(from),
                    shard.begin() + static_cast<ptrdiff_t>(to));
}

core::ChallengeResponse answer_challenge(core::ShardStore& store, const core::Challenge& challenge) {
  const core::Bytes data = read_range(store, challenge);
  return core::ChallengeResponse{"CHALLENGE_RESP", challenge.fragment_id, core::to_hex(data)};
}

bool verify_challenge_response(core::ShardStore& store, const core::Challenge& challenge,
                               const core::ChallengeResponse& response) {
  if (response.fragment_id != challenge.fragment_id) return false;
  const core::Bytes expected = read_range(store, challenge);
  const core::Bytes got = core::from_hex(response.data).value_or(core::Bytes{});
  return got == expected;
}

}  // namespace morvane::daemon::p2p
