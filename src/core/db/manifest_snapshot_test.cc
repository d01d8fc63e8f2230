#include "core/db/manifest_snapshot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/bytes.h"
#include "core/crypto/crypto.h"
#include "core/db/manifest.h"
#include "core/db/sqlite.h"
#include "core/error.h"
#include "testing/real_env.h"
#include "testing/temp_root.h"

namespace morvane::core {
namespace {

Key fixture_key() {
  Key key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  return key;
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Sealed by the daemon of an earlier release from fixture_key() and the text
// below; peers hold snapshots like it, and a recovery must still open them.
constexpr std::string_view kStoredPlain = "manifest.db as it lies on disk";
constexpr std::string_view kStoredSnapshotHex =
    "806157820bb1b8dd47f3494b29ca57bd709c1c78bbcf4d6a83f851821b57c2f59c866cfee301f3614d4ff629f667074e1314ce15f6d2047ca556";

TEST(ManifestSnapshot, AStoredSnapshotStillOpens) {
  const auto stored = from_hex(kStoredSnapshotHex);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), kStoredPlain.size() + kSnapshotOverhead);
  EXPECT_EQ(open_manifest_snapshot(*stored, fixture_key()), bytes_of(kStoredPlain));
}

TEST(ManifestSnapshot, RoundTripsWithAFreshNonceEachTime) {
  const Key key = random_array<32>();
  for (const Bytes& file : {Bytes{}, bytes_of("SQLite format 3"), Bytes(100000, 0xAB)}) {
    const Bytes a = seal_manifest_snapshot(file, key);
    const Bytes b = seal_manifest_snapshot(file, key);
    EXPECT_EQ(a.size(), file.size() + kSnapshotOverhead);
    EXPECT_NE(Bytes(a.begin(), a.begin() + 12), Bytes(b.begin(), b.begin() + 12));
    EXPECT_EQ(open_manifest_snapshot(a, key), file);
    EXPECT_EQ(open_manifest_snapshot(b, key), file);
  }
}

TEST(ManifestSnapshot, AWrongKeyAlteredBytesOrAShortSnapshotDoNotOpen) {
  const Key key = fixture_key();
  Bytes sealed = seal_manifest_snapshot(bytes_of("the manifest"), key);
  EXPECT_THROW(open_manifest_snapshot(sealed, random_array<32>()), CryptoError);
  sealed[20] ^= 1;
  EXPECT_THROW(open_manifest_snapshot(sealed, key), CryptoError);
  // Shorter than a nonce: its own text, which the recovery prints.
  try {
    open_manifest_snapshot(Bytes(11, 0), key);
    ADD_FAILURE() << "opened";
  } catch (const CryptoError&) {
    ADD_FAILURE() << "a short snapshot is not a key failure";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Manifest snapshot too short (corrupted?)");
  }
  // A nonce but no tag: the cipher refuses it.
  EXPECT_THROW(open_manifest_snapshot(Bytes(12 + 15, 0), key), CryptoError);
}

// Sealed a block at a time, a file larger than one block gives the same
// snapshot as sealing it whole would: it opens to the file's bytes, and its
// digest is the snapshot's.
TEST(ManifestSnapshot, AFileSealedInBlocksOpensAsAWholeSnapshot) {
  morvane::testing::TempDir dir;
  auto& env = morvane::testing::real_env();
  std::string text(3 * (1 << 20) + 12345, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 31 + i / 977);
  env.write_new_file(dir.path() / "manifest.db", text, 0600);
  const auto sealed = seal_manifest_snapshot_file(env, dir.path() / "manifest.db", dir.path() / "out", fixture_key());
  const std::string out = env.read_file(dir.path() / "out", 64 << 20);
  EXPECT_EQ(sealed.size, text.size() + kSnapshotOverhead);
  EXPECT_EQ(out.size(), sealed.size);
  EXPECT_EQ(sealed.digest, blake3_hex(out));
  EXPECT_EQ(open_manifest_snapshot(as_bytes(out), fixture_key()), bytes_of(text));
}

// Opened a block at a time into a file: the same bytes as opening it whole,
// and nothing left behind when the snapshot does not check out.
TEST(ManifestSnapshot, AFileOpenedInBlocksGivesTheManifestOrNothing) {
  morvane::testing::TempDir dir;
  auto& env = morvane::testing::real_env();
  const auto in = dir.path() / "snapshot";
  const auto out = dir.path() / "manifest.db";
  std::string text(2 * (1 << 20) + 777, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 13 + i / 1009);
  const Bytes sealed = seal_manifest_snapshot(as_bytes(text), fixture_key());
  const std::string whole(as_chars(sealed));
  env.write_new_file(in, whole, 0600);
  open_manifest_snapshot_file(env, in, out, fixture_key());
  EXPECT_EQ(env.read_file(out, 64 << 20), text);

  std::string altered = whole;
  altered[altered.size() / 2] ^= 1;
  const struct {
    const char* name;
    std::string bytes;
    bool short_text;  // the too-short text rather than a key failure
  } cases[] = {
      {"altered in the middle", altered, false},
      {"tag cut off", whole.substr(0, whole.size() - 16), false},
      {"nonce and a partial tag", whole.substr(0, 12 + 15), false},
      {"shorter than a nonce", whole.substr(0, 11), true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(in);
    env.write_new_file(in, c.bytes, 0600);
    std::filesystem::remove(out);
    env.write_new_file(out, "an older file", 0600);
    if (c.short_text) {
      EXPECT_THROW(open_manifest_snapshot_file(env, in, out, fixture_key()), Error) << c.name;
    } else {
      EXPECT_THROW(open_manifest_snapshot_file(env, in, out, fixture_key()), CryptoError) << c.name;
      EXPECT_FALSE(std::filesystem::exists(out)) << c.name;
    }
  }
  std::filesystem::remove(in);
  env.write_new_file(in, whole, 0600);
  EXPECT_THROW(open_manifest_snapshot_file(env, in, out, random_array<32>()), CryptoError);
  EXPECT_FALSE(std::filesystem::exists(out));
}

TEST(ManifestSnapshot, ItsRecordLivesInTheManifest) {
  morvane::testing::TempDir dir;
  auto m = open_manifest(dir.path() / "m.db", std::nullopt);
  EXPECT_EQ(read_snapshot_info(m.connection()), std::nullopt);  // an older build's manifest
  settle_snapshot_info(m.connection());                          // nothing to settle
  write_snapshot_info(m.connection(), {3, 1700000000, true});
  EXPECT_EQ(read_snapshot_info(m.connection()), (SnapshotInfo{3, 1700000000, true}));
  settle_snapshot_info(m.connection());
  write_snapshot_info(m.connection(), {4, 1700000100, false});
  EXPECT_EQ(read_snapshot_info(m.connection()), (SnapshotInfo{4, 1700000100, false}));
}

}  // namespace
}  // namespace morvane::core
