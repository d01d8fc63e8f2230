/*
 * Checks key derivation against published vectors, then the order in which bad inputs are refused,
 * and then the two sealed texts. Most cases derive a key with kFast and kSalt and pass it to the
 * verifier or wrapping functions. Malformed texts are made by cutting up or altering a freshly
 * sealed one, so the offsets used here depend on the format: 24 hex digits of nonce, a colon, then
 * the ciphertext with its tag.
 */
#include "core/keys/passphrase_keys.h"

#include <gtest/gtest.h>

namespace morvane::core {
namespace {

// Small numbers keep the tests fast where the cost is not the point.
constexpr Argon2Params kFast{64, 1, 1};
const Bytes kSalt(16, 0x42);

// Takes the salt as text because the vectors give it that way; "somesalt" is 8 bytes, just the
// shortest length derive_key accepts.
std::string derive_hex(std::string_view pw, std::string_view salt, Argon2Params p) {
  return to_hex(derive_key(pw, as_bytes(salt), p).get());
}

// Argon2id v=19 vectors published with the reference implementation (no
// secret, no associated data, 32-byte tag).
TEST(DeriveKey, MatchesReferenceVectors) {
  EXPECT_EQ(derive_hex("password", "somesalt", {256, 2, 1}),
            "9dfeb910e80bad0311fee20f9c0e2b12c17987b4cac90c2ef54d5b3021c68bfe");
  EXPECT_EQ(derive_hex("password", "somesalt", {256, 2, 2}),
            "6d093c501fd5999645e0ea3bf620d7b8be7fd2db59c20d9fff9539da2bf57037");
  EXPECT_EQ(derive_hex("password", "somesalt", {65536, 2, 1}),
            "09316115d5cf24ed5a15a31a3ba326e5cf32edc24702987c02b6566f61913cf7");
}

TEST(DeriveKey, DeterministicAndSensitiveToEveryInput) {
  const auto base = derive_key("pass", kSalt, kFast);
  EXPECT_EQ(base, derive_key("pass", kSalt, kFast));
  EXPECT_NE(base, derive_key("pasS", kSalt, kFast));
  Bytes other_salt = kSalt;
  other_salt[0] ^= 1;
  EXPECT_NE(base, derive_key("pass", other_salt, kFast));
  // Each of these three changes one cost number and still passes the checks: two lanes need a
  // memory cost of 16, and 64 is given.
  EXPECT_NE(base, derive_key("pass", kSalt, {72, 1, 1}));
  EXPECT_NE(base, derive_key("pass", kSalt, {64, 2, 1}));
  EXPECT_NE(base, derive_key("pass", kSalt, {64, 1, 2}));
  // The empty passphrase is a passphrase like any other.
  EXPECT_NE(base, derive_key("", kSalt, kFast));
}

TEST(DeriveKey, RefusesNumbersInOrder) {
  struct Case {
    Argon2Params params;
    size_t salt_len;
    const char* reason;
  };
  // Each row expects the first check it fails. A memory cost of 16 is below the 32 that 4 lanes
  // need, while 0xFFFFFFFF exceeds the 2^27 needed for 2^24 lanes and so reaches the thread limit.
  const Case cases[] = {
      {{7, 1, 1}, 16, "memory cost is too small"},
      {{16, 1, 4}, 16, "memory cost is too small"},   // below 8 x lanes
      {{7, 0, 0}, 16, "memory cost is too small"},    // memory is checked first
      {{64, 0, 0}, 16, "time cost is too small"},     // then time
      {{64, 1, 0}, 16, "not enough threads"},
      {{0xFFFFFFFF, 1, 1u << 24}, 16, "too many threads"},
      {{0, 1, 1u << 24}, 16, "memory cost is too small"},  // 8 x 2^24 must not wrap
      {{64, 1, 1}, 7, "salt is too short"},
      {{7, 1, 1}, 7, "memory cost is too small"},     // numbers before the salt
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    try {
      // These throw before the library is called, so the row with the huge memory cost allocates
      // nothing of that size.
      derive_key("pw", Bytes(c.salt_len, 1), c.params);
      ADD_FAILURE() << "no error";
    } catch (const CryptoError& e) {
      EXPECT_EQ(e.kind(), CryptoError::Kind::Argon2);
      EXPECT_EQ(std::string(e.what()), std::string("Argon2 key derivation failed: ") + c.reason);
    }
  }
  // Exactly 8 bytes of salt and 8 x lanes of memory are enough.
  EXPECT_NO_THROW(derive_key("pw", Bytes(8, 1), {32, 1, 4}));
}

TEST(Verifier, RoundTripAndFreshNonce) {
  const auto key = derive_key("right", kSalt, kFast);
  const auto v1 = make_passphrase_verifier(key.get());
  const auto v2 = make_passphrase_verifier(key.get());
  // 24 nonce digits, the colon, and 60 digits for the 14-byte marker with its 16-byte tag make 85.
  EXPECT_EQ(v1.size(), 85u);
  EXPECT_EQ(v1[24], ':');
  EXPECT_NE(v1, v2);
  EXPECT_TRUE(check_passphrase_verifier(key.get(), v1));
  EXPECT_TRUE(check_passphrase_verifier(key.get(), v2));
  const auto wrong = derive_key("wrong", kSalt, kFast);
  EXPECT_FALSE(check_passphrase_verifier(wrong.get(), v1));
  // Readers accept either case.
  std::string upper = v1;
  // The cast matters because toupper is undefined for negative char values other than EOF; the
  // colon comes through unchanged.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(check_passphrase_verifier(key.get(), upper));
}

TEST(Verifier, EmptyAcceptsAnyKey) {
  // The empty text is accepted before the key is looked at, so its contents play no part.
  EXPECT_TRUE(check_passphrase_verifier(Key{}, ""));
}

TEST(Verifier, MalformedTextsCheckFalse) {
  const auto key = derive_key("right", kSalt, kFast);
  const std::string v = make_passphrase_verifier(key.get());
  const std::string nonce = v.substr(0, 24), body = v.substr(25);
  std::string flipped = v;
  // Index 30 lies past the colon at 24, so the text still parses and the failure has to come from
  // decryption. The choice of digit guarantees a real change.
  flipped[30] = flipped[30] == '0' ? '1' : '0';
  // The last entry is well formed, opens under the key and is 14 characters long like the marker,
  // so only comparing the contents can reject it.
  const std::string bad[] = {
      nonce + body,                          // no colon
      nonce.substr(0, 22) + ":" + body,      // 11-byte nonce
      nonce + "ab:" + body,                  // 13-byte nonce
      nonce + ":" + body.substr(1),          // odd ciphertext digits
      nonce.substr(1) + ":" + body,          // odd nonce digits
      nonce + ":" + body.substr(0, 58) + "zz",  // not hex
      flipped,                               // altered ciphertext
      nonce + ":",                           // shorter than the tag
      ":",
      seal_to_text(as_bytes(std::string_view("another marker")), key.get()),
  };
  for (const auto& text : bad) EXPECT_FALSE(check_passphrase_verifier(key.get(), text)) << text;
}

TEST(WrapDataKey, RoundTrip) {
  const auto key = derive_key("right", kSalt, kFast);
  // A random data key differs from the derived one, so returning the derived key by mistake would
  // show.
  const Key data = random_array<32>();
  const auto wrapped = wrap_data_key(key.get(), data);
  // As for the verifier, but with 32 bytes of plaintext: 24 + 1 + 2 x (32 + 16) = 121.
  EXPECT_EQ(wrapped.size(), 121u);
  EXPECT_EQ(unwrap_data_key(key.get(), wrapped).get(), data);
}

TEST(WrapDataKey, EmptyTextMeansDerivedKeyIsDataKey) {
  const auto key = derive_key("right", kSalt, kFast);
  EXPECT_EQ(unwrap_data_key(key.get(), "").get(), key.get());
}

TEST(WrapDataKey, Failures) {
  const auto key = derive_key("right", kSalt, kFast);
  const auto wrong = derive_key("wrong", kSalt, kFast);
  const auto wrapped = wrap_data_key(key.get(), random_array<32>());
  auto kind_of = [](const Key& k, std::string_view text) {
    try {
      unwrap_data_key(k, text);
    } catch (const CryptoError& e) {
      return e.kind();
    }
    ADD_FAILURE() << "no error for " << text;
    // Reached only when nothing was thrown. No expectation below names this kind, so the
    // comparison fails as well.
    return CryptoError::Kind::Argon2;
  };
  EXPECT_EQ(kind_of(wrong.get(), wrapped), CryptoError::Kind::DecryptionFailed);
  EXPECT_EQ(kind_of(key.get(), "no colon"), CryptoError::Kind::DecryptionFailed);
  // Dropping two digits leaves an 11-byte nonce, so this fails in parsing, yet it reports the same
  // kind as a wrong key.
  EXPECT_EQ(kind_of(key.get(), wrapped.substr(2)), CryptoError::Kind::DecryptionFailed);
  // A verifier opens under the right key but holds 14 bytes, not a key.
  EXPECT_EQ(kind_of(key.get(), make_passphrase_verifier(key.get())),
            CryptoError::Kind::InvalidKey);
}

}  // namespace
}  // namespace morvane::core
