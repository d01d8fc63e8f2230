// Proof-of-storage challenges: a random byte range of one shard, asked of
// its holder and checked byte for byte against the local copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/protocol/messages.h"
#include "core/store/shard_store.h"

namespace morvane::daemon::p2p {

// Challenges this node builds ask for an offset below 1 MiB and 32 to 4096
// bytes; an answer never reads more than 4096 bytes, whoever built the
// challenge, so a challenge cannot be used to copy a shard in large pieces.
inline constexpr uint64_t kChallengeOffsetSpan = 1048576;
inline constexpr uint32_t kMinChallengeLength = 32;
inline constexpr uint32_t kMaxChallengeLength = 4096;

// The error of a challenge exchange.
class ChallengeError : public core::Error {
 public:
  enum class Kind { Store, Timeout, Http };

  // "Store error: {}" around the store's own text.
  static ChallengeError store(const core::StoreError& e);
  // "Challenge timed out"
  static ChallengeError timeout();
  // "HTTP error: {}"
  static ChallengeError http(std::string text);

  Kind kind() const { return kind_; }
  // The store's error, for the Store case.
  const std::optional<core::StoreError>& store_error() const { return store_error_; }

 private:
  ChallengeError(Kind kind, std::string text, std::optional<core::StoreError> store = std::nullopt)
      : core::Error(std::move(text)), kind_(kind), store_error_(std::move(store)) {}
  Kind kind_;
  std::optional<core::StoreError> store_error_;
};

// A fresh challenge for the fragment: offset uniform in [0, 1048576), length
// uniform in [32, 4096], both from the secure random source.
core::Challenge new_challenge(std::string fragment_id);

// A challenge for a shard of `shard_len` bytes whose range lies wholly inside
// it (32 to 4096 bytes, fewer only when the shard is shorter), so that every
// answer proves stored bytes.
core::Challenge new_challenge_within(std::string fragment_id, uint64_t shard_len);

// Whether the answer holds exactly the asked range of `shard` (cut at its
// end). An answer naming another fragment is false; `data` that is not hex
// counts as empty.
bool challenge_answer_matches(const core::Challenge& challenge,
                              const core::ChallengeResponse& response, core::ByteView shard);

// Reads the asked range from the local store and returns it as lowercase
// hex. Throws ChallengeError (Store) when the range cannot be read or the
// length is above kMaxChallengeLength.
core::ChallengeResponse answer_challenge(core::ShardStore& store, const core::Challenge& challenge);

// Whether the answer holds exactly the bytes of the local copy's range. An
// answer naming another fragment is false without reading anything; `data`
// that is not hex counts as empty. Throws ChallengeError (Store) when the
// local copy cannot be read.
bool verify_challenge_response(core::ShardStore& store, const core::Challenge& challenge,
                               const core::ChallengeResponse& response);

}  // namespace morvane::daemon::p2p
