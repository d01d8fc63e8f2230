/*
 * Checks hashing, encryption, fragment ids and hex conversion. BLAKE3 results are held against
 * fixed digests and against the b3sum command, which has to be on the PATH; encryption is checked
 * by round trips and by damaged input that must be refused. Keys and inputs come from small
 * deterministic helpers, so only the nonces differ between runs.
 */
#include "core/crypto/crypto.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace morvane::core {
namespace {

Key test_key(uint8_t seed) {
  Key k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + i);
  return k;
}

// Runs b3sum over the bytes and returns its hex output (the independent reference).
std::string b3sum(const Bytes& data, const std::string& extra_args = "") {
  // The pid keeps test processes running at the same time apart; calls within one process reuse
  // the name one after another.
  auto file = std::filesystem::temp_directory_path() /
              ("morvane_b3_" + std::to_string(getpid()) + ".bin");
  // The temporary stream is closed at the end of this statement, so the bytes are on file before
  // b3sum reads them.
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // extra_args reaches the shell as it is, so the caller quotes values with spaces.
  const std::string cmd = "b3sum --no-names " + extra_args + " " + file.string();
  std::string out;
  // If the command can't be run, the result stays empty and the caller's comparison fails instead
  // of being skipped.
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  std::filesystem::remove(file);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The input pattern of the published BLAKE3 test vectors.
Bytes pattern(size_t n) {
  Bytes b(n);
  // 251 doesn't divide the 1024-byte chunk, so neighbouring chunks differ: the second one starts
  // at 1024 % 251 = 20, not 0.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i % 251);
  return b;
}

TEST(Blake3, PublishedValues) {
  EXPECT_EQ(blake3_hex(Bytes{}),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(blake3_hex(std::string_view("abc")),
            "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

TEST(Blake3, MatchesB3sumAcrossChunkBoundaries) {
  // The sizes sit on and beside the 64-byte block and 1024-byte chunk edges, then reach trees of
  // many chunks.
  for (size_t n : {0, 1, 63, 64, 65, 1023, 1024, 1025, 2048, 8193, 31744, 102400, 1 << 20}) {
    SCOPED_TRACE(n);
    const Bytes data = pattern(n);
    EXPECT_EQ(blake3_hex(data), b3sum(data));
    Blake3Hasher h;
    // Slices of 777 bytes fall across chunk edges: 1025 bytes arrive as 777 and 248, the second
    // crossing byte 1024. For n = 0 no update is made at all.
    for (size_t off = 0; off < n; off += 777)
      h.update(ByteView(data).subspan(off, std::min<size_t>(777, n - off)));
    EXPECT_EQ(h.finalize_hex(), blake3_hex(data));
  }
}

TEST(Blake3, DeriveKeyMatchesB3sum) {
  const std::string context = "BLAKE3 2019-12-27 16:29:52 test vectors context";
  for (size_t n : {0, 1, 1024, 5000}) {
    const Bytes data = pattern(n);
    EXPECT_EQ(to_hex(blake3_derive_key(context, data)),
              b3sum(data, "--derive-key '" + context + "'"));
  }
}

TEST(Aes, RoundTripAndSizes) {
  const Key key = test_key(1);
  // 15, 16 and 17 surround the AES block size; the length check shows that no padding is added.
  for (size_t n : {0, 1, 15, 16, 17, 4096, 100000}) {
    const Bytes plain = pattern(n);
    auto enc = encrypt_data(plain, key);
    EXPECT_EQ(enc.data.size(), n + kGcmTagSize);
    EXPECT_EQ(decrypt_data(enc.data, key, enc.nonce), plain);
  }
}

TEST(Aes, FreshNonceEveryTime) {
  const Key key = test_key(1);
  const Bytes plain = pattern(100);
  auto a = encrypt_data(plain, key);
  auto b = encrypt_data(plain, key);
  // Key and plaintext are the same, so the differences below come from the nonce alone.
  EXPECT_NE(a.nonce, b.nonce);
  EXPECT_NE(a.data, b.data);
  EXPECT_NE(blake3_hex(a.data), blake3_hex(b.data));
}

// An exception of another type isn't caught here and fails the test as well.
void expect_decrypt_fails(const Bytes& data, const Key& key, const Nonce& nonce) {
  try {
    decrypt_data(data, key, nonce);
    ADD_FAILURE() << "decryption succeeded";
  } catch (const CryptoError& e) {
    EXPECT_EQ(e.kind(), CryptoError::Kind::DecryptionFailed);
    EXPECT_STREQ(e.what(), "AES-GCM decryption failed \u2014 wrong key or corrupted data");
  }
}

TEST(Aes, AnyFlippedBitFails) {
  const Key key = test_key(7);
  const auto enc = encrypt_data(pattern(40), key);
  // Covers ciphertext and tag alike: 40 + 16 bytes make 448 bits. Bit 13, for example, is mask
  // 0x20 in byte 1.
  for (size_t bit = 0; bit < enc.data.size() * 8; ++bit) {
    Bytes bad = enc.data;
    bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    expect_decrypt_fails(bad, key, enc.nonce);
  }
  Nonce other = enc.nonce;
  other[0] ^= 1;
  expect_decrypt_fails(enc.data, key, other);
  expect_decrypt_fails(enc.data, test_key(8), enc.nonce);
}

TEST(Aes, ShortInputFails) {
  const Key key = test_key(3);
  const auto enc = encrypt_data(Bytes{}, key);
  // An empty plaintext still yields a 16-byte tag, and that tag is verified.
  EXPECT_TRUE(decrypt_data(enc.data, key, enc.nonce).empty());
  for (size_t n : {0, 1, 15}) expect_decrypt_fails(Bytes(n, 0), key, enc.nonce);
  // One byte short of a bare tag, cut from real output rather than made of zeros.
  expect_decrypt_fails(Bytes(enc.data.begin(), enc.data.end() - 1), key, enc.nonce);
}

TEST(Ids, FragmentId) {
  EXPECT_EQ(format_fragment_id("abc", 7), "abc_7");
  EXPECT_EQ(format_fragment_id("abc", 12), "abc_12");
  EXPECT_EQ(format_fragment_id("abc", 255), "abc_255");
}

TEST(Hex, RoundTripAndRejects) {
  const Bytes b = {0x00, 0x7f, 0xff, 0xab};
  EXPECT_EQ(to_hex(b), "007fffab");
  EXPECT_EQ(from_hex("007FFFab"), b);
  // Odd length and non-hex digits are refused; the fixed-size form also refuses three bytes where
  // two are wanted.
  EXPECT_FALSE(from_hex("abc"));
  EXPECT_FALSE(from_hex("zz"));
  EXPECT_FALSE(from_hex_fixed<2>("001122"));
  EXPECT_TRUE(from_hex_fixed<3>("001122"));
}

}  // namespace
}  // namespace morvane::core
