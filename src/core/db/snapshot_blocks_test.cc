#include "core/db/snapshot_blocks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "core/bytes.h"
#include "core/crypto/crypto.h"
#include "core/db/manifest_snapshot.h"
#include "core/env/fault_env.h"
#include "core/error.h"
#include "testing/real_env.h"
#include "testing/temp_root.h"
#include "testing/io_counting_env.h"

namespace morvane::core {
namespace {

constexpr uint32_t kBlock = 512;

Key key_of(uint8_t seed) {
  Key key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + seed);
  return key;
}

std::string text_of(size_t n, int seed) {
  std::string t(n, '\0');
  for (size_t i = 0; i < n; ++i) t[i] = static_cast<char>(i * 31 + i / 97 + seed);
  return t;
}

class SnapshotBlocks : public ::testing::Test {
 protected:
  env::Env& env = morvane::testing::real_env();
  morvane::testing::TempDir dir;

  // Seals `text` as manifest.db against `previous` (sealed at `prev`).
  SnapshotBlockMap seal(const std::string& text, const std::string& out, const SnapshotBlockMap* previous = nullptr,
                        const std::string& prev = "none", const Key& key = key_of(1)) {
    std::filesystem::remove(dir.path() / "manifest.db");
    env.write_new_file(dir.path() / "manifest.db", text, 0600);
    return seal_snapshot_blocks(env, dir.path() / "manifest.db", dir.path() / out, key, previous, dir.path() / prev,
                                kBlock);
  }
  std::string read(const std::string& name) { return env.read_file(dir.path() / name, 64 << 20); }
};

// Any size opens to its bytes, from memory and from a file, and the map
// says what was sealed.
TEST_F(SnapshotBlocks, ASealedFileOpensToTheManifest) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{kBlock}, size_t{5 * kBlock + 77}}) {
    SCOPED_TRACE(size);
    const std::string text = text_of(size, 3);
    const auto map = seal(text, "snap");
    const std::string sealed = read("snap");
    EXPECT_TRUE(is_block_snapshot(as_bytes(sealed)));
    EXPECT_EQ(map.sealed_size, sealed.size());
    EXPECT_EQ(map.digest, blake3_hex(sealed));
    EXPECT_EQ(map.blocks(), (size + kBlock - 1) / kBlock);
    EXPECT_EQ(as_chars(open_manifest_snapshot(as_bytes(sealed), key_of(1))), text);
    std::filesystem::remove(dir.path() / "plain");
    // Opened, it gives back the map its sealer kept.
    const auto opened = open_manifest_snapshot_file(env, dir.path() / "snap", dir.path() / "plain", key_of(1));
    EXPECT_EQ(read("plain"), text);
    ASSERT_TRUE(opened);
    EXPECT_EQ(serialize_block_map(*opened), serialize_block_map(map));
    const auto again = parse_block_map(serialize_block_map(map));
    ASSERT_TRUE(again);
    EXPECT_EQ(serialize_block_map(*again), serialize_block_map(map));
    EXPECT_FALSE(parse_block_map(serialize_block_map(map).substr(1)));
  }
}

// Sealed against the previous snapshot, unchanged blocks keep their bytes;
// a holder of the previous file that takes only the changed ranges ends
// with the new file, byte for byte.
TEST_F(SnapshotBlocks, OnlyChangedBlocksAreSealedAgainAndTravel) {
  const std::string base = text_of(8 * kBlock + 100, 5);
  std::string one_page = base;
  one_page[3 * kBlock + 9] ^= 1;
  const struct {
    const char* name;
    std::string next;
    size_t changed_blocks;
  } cases[] = {
      {"one byte in one block", one_page, 1},
      {"nothing", base, 0},
      {"grown by two blocks", base + text_of(2 * kBlock, 9), 3},  // the partial last block changes too
      {"cut to six blocks", base.substr(0, 6 * kBlock), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir.path() / "old");
    const auto old_map = seal(base, "old");
    const auto new_map = seal(c.next, "new", &old_map, "old");
    size_t resealed = 0;
    uint64_t resealed_bytes = 0;
    for (uint64_t i = 0; i < new_map.blocks(); ++i) {
      if (i < old_map.blocks() && old_map.nonces[i] == new_map.nonces[i]) continue;
      ++resealed;
      resealed_bytes += new_map.block_length(i) + kBlockSnapshotRecordOverhead;
    }
    EXPECT_EQ(resealed, c.changed_blocks);

    const auto ranges = changed_ranges(old_map, new_map);
    ASSERT_TRUE(ranges);
    std::string held = read("old");
    held.resize(new_map.sealed_size);
    const std::string wanted = read("new");
    uint64_t sent = 0;
    for (const auto& r : *ranges) {
      held.replace(r.offset, r.length, wanted.substr(r.offset, r.length));
      sent += r.length;
    }
    EXPECT_EQ(held, wanted);
    EXPECT_EQ(sent, kBlockSnapshotPreamble + kBlockSnapshotTrailer + resealed_bytes);
    EXPECT_EQ(as_chars(open_manifest_snapshot(as_bytes(held), key_of(1))), c.next);
  }
}

// Sealed over the previous snapshot where it lies, a change writes the
// records of the blocks it touched, the preamble when the size moved and
// the trailer; the result opens to the new manifest and its map tells the
// peers the same changes. A file that is not the one its map describes
// (a sealing cut short) or another key is left for a fresh seal, untouched.
TEST_F(SnapshotBlocks, ResealingInPlaceWritesOnlyWhatChanged) {
  const std::string base = text_of(8 * kBlock + 100, 5);
  std::string one_page = base;
  one_page[3 * kBlock + 9] ^= 1;
  const struct {
    const char* name;
    std::string next;
    size_t changed_blocks;
  } cases[] = {
      {"one byte in one block", one_page, 1},
      {"nothing", base, 0},
      {"grown by two blocks", base + text_of(2 * kBlock, 9), 3},
      {"cut to six blocks", base.substr(0, 6 * kBlock), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir.path() / "snap");
    const auto old_map = seal(base, "snap", nullptr, "none", key_of(1));
    const std::string old_file = read("snap");
    std::filesystem::remove(dir.path() / "manifest.db");
    env.write_new_file(dir.path() / "manifest.db", c.next, 0600);
    morvane::testing::IoCountingEnv counting(env);
    const auto map = reseal_snapshot_blocks(counting, dir.path() / "manifest.db", dir.path() / "snap", key_of(1), old_map);
    ASSERT_TRUE(map);
    const std::string sealed = read("snap");
    EXPECT_EQ(map->sealed_size, sealed.size());
    EXPECT_EQ(map->digest, blake3_hex(sealed));
    EXPECT_EQ(as_chars(open_manifest_snapshot(as_bytes(sealed), key_of(1))), c.next);
    size_t changed = 0;
    uint64_t resealed = 0;
    for (uint64_t i = 0; i < map->blocks(); ++i) {
      if (i < old_map.blocks() && old_map.nonces[i] == map->nonces[i]) continue;
      ++changed;
      resealed += map->block_length(i) + kBlockSnapshotRecordOverhead;
    }
    EXPECT_EQ(changed, c.changed_blocks);
    const uint64_t preamble = c.next.size() == base.size() ? 0 : kBlockSnapshotPreamble;
    EXPECT_EQ(counting.written_under(dir.path()), preamble + resealed + kBlockSnapshotTrailer);
    // A peer holding the old file and taking the changed ranges ends with this one.
    std::string held = old_file;
    held.resize(map->sealed_size);
    const auto ranges = changed_ranges(old_map, *map);
    ASSERT_TRUE(ranges);
    for (const auto& r : *ranges) held.replace(r.offset, r.length, sealed.substr(r.offset, r.length));
    EXPECT_EQ(held, sealed);
  }

  const auto old_map = seal(base, "snap", nullptr, "none", key_of(1));
  env.write_new_file(dir.path() / "changed.db", one_page, 0600);
  morvane::testing::IoCountingEnv counting(env);
  EXPECT_FALSE(reseal_snapshot_blocks(counting, dir.path() / "changed.db", dir.path() / "snap", key_of(2), old_map));
  std::string torn = read("snap");
  torn[kBlockSnapshotPreamble + 20] ^= 1;
  std::filesystem::remove(dir.path() / "snap");
  env.write_new_file(dir.path() / "snap", torn, 0600);
  EXPECT_FALSE(reseal_snapshot_blocks(counting, dir.path() / "changed.db", dir.path() / "snap", key_of(1), old_map));
  EXPECT_EQ(counting.written_under(dir.path()), 0u);
  EXPECT_EQ(read("snap"), torn);
}

// A reseal reads the sealed file once (its check and its unchanged records
// together), and of a copy whose blocks' hashes the copy step gave it only
// the blocks that changed; with much changed (more than it holds back), it
// reads the sealed file a second time and still ends with the same file.
TEST_F(SnapshotBlocks, AResealReadsTheSealedFileOnceAndOfAKnownCopyOnlyWhatChanged) {
  constexpr size_t B = kSnapshotBlockSize;
  const auto db = dir.path() / "manifest.db", copy = dir.path() / "copy", snap = dir.path() / "snap";
  const struct {
    const char* name;
    size_t size;
    size_t changed_blocks;  // each a byte apart, from the first
    bool hashes;
  } cases[] = {
      {"two blocks, hashes known", 64 * B + 100, 2, true},
      {"two blocks, copy read whole", 64 * B + 100, 2, false},
      {"more than is held back", 64 * B + 100, 40, true},
  };
  constexpr uint64_t kHeld = 32 * B;  // about 31 records
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& f : {db, copy, snap}) std::filesystem::remove(f);
    std::string text = text_of(c.size, 3);
    env.write_new_file(db, text, 0600);
    copy_changed_blocks(env, db, copy);
    const auto old_map = seal_snapshot_blocks(env, copy, snap, key_of(1), nullptr, dir.path() / "none", B);
    for (size_t i = 0; i < c.changed_blocks; ++i) text[i * B + 5] ^= 1;
    std::filesystem::remove(db);
    env.write_new_file(db, text, 0600);
    BlockHashes hashes;
    copy_changed_blocks(env, db, copy, &hashes);
    morvane::testing::IoCountingEnv counting(env);
    const auto map =
        reseal_snapshot_blocks(counting, copy, snap, key_of(1), old_map, c.hashes ? &hashes : nullptr, kHeld);
    ASSERT_TRUE(map);
    const bool twice = c.changed_blocks * B > kHeld;
    if (!c.hashes) {
      EXPECT_EQ(counting.read_under(copy), text.size());
    } else if (!twice) {
      EXPECT_EQ(counting.read_under(copy), c.changed_blocks * B);
    } else {
      EXPECT_LE(counting.read_under(copy), 2 * c.changed_blocks * B);
    }
    EXPECT_LE(counting.read_under(snap), (twice ? 2 : 1) * old_map.sealed_size + kBlockSnapshotPreamble);
    const std::string sealed = env.read_file(snap, 64 << 20);
    EXPECT_EQ(map->digest, blake3_hex(sealed));
    EXPECT_EQ(map->plain, hashes);
    EXPECT_EQ(as_chars(open_manifest_snapshot(as_bytes(sealed), key_of(1))), text);
  }
}

// Over a sealed file it knows (its map and pieces from the sealing), a
// reseal reads of the copy only the blocks said to be touched and of the
// sealed file only the pieces the new records fall in, and its result is
// the file a whole sealing describes: digest, pieces and contents. A block
// said to be touched that did not change keeps its record.
TEST_F(SnapshotBlocks, AResealOverAKnownFileReadsOnlyWhatChanged) {
  constexpr size_t B = kSnapshotBlockSize;
  const auto copy = dir.path() / "copy", snap = dir.path() / "snap";
  const struct {
    const char* name;
    size_t size, new_size;
    std::vector<uint64_t> changed;  // each a byte apart
    std::vector<uint64_t> touched;  // as the caller tells
    uint64_t resealed;
  } cases[] = {
      {"two blocks apart", 300 * B + 100, 300 * B + 100, {3, 250}, {3, 250}, 2},
      {"touched but the same", 300 * B + 100, 300 * B + 100, {10}, {9, 10, 11}, 1},
      {"grown by blocks", 300 * B + 100, 303 * B, {}, {}, 3},
      {"shrunk", 300 * B + 100, 200 * B + 7, {}, {}, 1},
      {"one piece", 3 * B, 3 * B, {1}, {1}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& f : {copy, snap}) std::filesystem::remove(f);
    std::string text = text_of(c.size, 5);
    env.write_new_file(copy, text, 0600);
    SealedPieces pieces;
    const auto old_map = seal_snapshot_blocks(env, copy, snap, key_of(1), nullptr, dir.path() / "none", B, &pieces);
    for (auto b : c.changed) text[b * B + 9] ^= 1;
    text.resize(c.new_size, 'z');
    std::filesystem::remove(copy);
    env.write_new_file(copy, text, 0600);

    morvane::testing::IoCountingEnv counting(env);
    SealedPieces next_pieces;
    const auto map =
        reseal_known_snapshot_blocks(counting, copy, snap, key_of(1), old_map, pieces, c.touched, next_pieces);
    ASSERT_TRUE(map);
    const std::string sealed = read("snap");
    EXPECT_EQ(map->digest, blake3_hex(sealed));
    EXPECT_EQ(as_chars(open_manifest_snapshot(as_bytes(sealed), key_of(1))), text);
    Blake3PieceHasher whole;
    whole.update(as_bytes(sealed));
    whole.finalize_hex();
    EXPECT_EQ(next_pieces, whole.pieces());
    uint64_t resealed = 0;
    for (uint64_t i = 0; i < map->blocks(); ++i) resealed += i >= old_map.blocks() || map->nonces[i] != old_map.nonces[i];
    EXPECT_EQ(resealed, c.resealed);
    // The copy: the touched blocks and those whose length changed.
    EXPECT_LE(counting.read_under(copy), (c.touched.size() + 4) * B);
    // The sealed file: two pieces a record and the trailer's, at most.
    EXPECT_LE(counting.read_under(snap), (2 * c.resealed + 3) * kBlake3Piece);
  }
  // Another key, or pieces that do not fit the file: nothing done.
  std::filesystem::remove(snap);
  const auto map = seal_snapshot_blocks(env, copy, snap, key_of(1), nullptr, dir.path() / "none", B);
  const std::string before = read("snap");
  SealedPieces out;
  EXPECT_FALSE(reseal_known_snapshot_blocks(env, copy, snap, key_of(2), map, {}, {}, out));
  EXPECT_FALSE(reseal_known_snapshot_blocks(env, copy, snap, key_of(1), map, SealedPieces(5), {}, out));
  EXPECT_EQ(read("snap"), before);
}

// The plain copy kept between snapshots takes only the blocks that differ
// from the manifest, however it stood (missing, grown, cut, or changed by
// a cut of queued rows).
TEST_F(SnapshotBlocks, TheKeptCopyWritesOnlyTheBlocksThatDiffer) {
  constexpr size_t B = kSnapshotBlockSize;
  const std::string base = text_of(300 * B + 5, 2);
  std::string two_pages = base;
  two_pages[7] ^= 1;
  two_pages[299 * B + 1] ^= 1;
  const struct {
    const char* name;
    std::optional<std::string> held;
    uint64_t written;
  } cases[] = {
      {"no copy yet", std::nullopt, base.size()},
      {"the same", base, 0},
      {"two pages differ", two_pages, 2 * B},
      {"shorter", base.substr(0, 100 * B), 200 * B + 5},
      {"longer", base + text_of(3 * B, 4), 0},
      {"the last page cut", base.substr(0, 300 * B + 1), 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir.path() / "copy");
    if (c.held) env.write_new_file(dir.path() / "copy", *c.held, 0600);
    std::filesystem::remove(dir.path() / "manifest.db");
    env.write_new_file(dir.path() / "manifest.db", base, 0600);
    morvane::testing::IoCountingEnv counting(env);
    EXPECT_EQ(copy_changed_blocks(counting, dir.path() / "manifest.db", dir.path() / "copy"), c.written);
    EXPECT_EQ(counting.written_under(dir.path()), c.written);
    EXPECT_EQ(read("copy"), base);
  }
}

// Another key seals everything anew: nothing sealed under the old key is
// reused.
TEST_F(SnapshotBlocks, ANewKeySealsEveryBlockAnew) {
  const std::string text = text_of(4 * kBlock, 1);
  const auto old_map = seal(text, "old");
  const auto new_map = seal(text, "new", &old_map, "old", key_of(2));
  for (uint64_t i = 0; i < new_map.blocks(); ++i) EXPECT_NE(old_map.nonces[i], new_map.nonces[i]);
  EXPECT_THROW(open_manifest_snapshot(as_bytes(read("new")), key_of(1)), CryptoError);
  EXPECT_EQ(as_chars(open_manifest_snapshot(as_bytes(read("new")), key_of(2))), text);
}

// The map file is brought to each next map where it lies: the entries of
// the blocks sealed anew, then the header. An update cut short after some
// of its writes, or of which only the header reached the disk, leaves a
// file that does not parse; writing the map again mends it.
TEST_F(SnapshotBlocks, TheMapFileTakesOnlyTheEntriesThatChanged) {
  constexpr size_t kEntry = kNonceSize + 32;
  const std::string base = text_of(40 * kBlock, 5);
  std::string two_blocks = base;
  two_blocks[3 * kBlock] ^= 1;
  two_blocks[30 * kBlock] ^= 1;
  const struct {
    const char* name;
    std::string text;
    size_t entries;
  } cases[] = {
      {"the first map", base, 40},
      {"two blocks changed", two_blocks, 2},
      {"sealed again unchanged", two_blocks, 0},
      {"grown by a block", two_blocks + text_of(kBlock, 8), 1},
      {"cut by three blocks", two_blocks.substr(0, 37 * kBlock), 0},
  };
  const auto map_path = dir.path() / "map";
  std::optional<SnapshotBlockMap> previous;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = "snap" + std::to_string(&c - cases);
    const auto map = seal(c.text, out, previous ? &*previous : nullptr, "snap" + std::to_string(&c - cases - 1));
    const std::string whole = serialize_block_map(map);
    morvane::testing::IoCountingEnv counting(env);
    EXPECT_EQ(write_block_map_file(counting, map_path, map), c.entries * kEntry + whole.size() - map.blocks() * kEntry);
    EXPECT_EQ(counting.written_under(dir.path()), c.entries * kEntry + whole.size() - map.blocks() * kEntry);
    EXPECT_EQ(read("map"), whole);
    ASSERT_TRUE(parse_block_map(whole));
    EXPECT_EQ(serialize_block_map(*parse_block_map(whole)), whole);
    previous = map;
  }

  const auto held = read("map");
  const auto next = seal(base, "next", &*previous, "snap4");
  const std::string whole = serialize_block_map(next);
  const size_t header = whole.size() - next.blocks() * kEntry;
  std::string only_header = held;
  only_header.replace(0, header, whole.substr(0, header));
  env::FaultInjectionEnv faulty(env);
  faulty.fail_nth(env::FaultInjectionEnv::Op::Write, 2);
  const struct {
    const char* name;
    std::function<void()> tear;
  } tears[] = {
      {"cut after its first write",
       [&] { EXPECT_THROW(write_block_map_file(faulty, map_path, next), std::system_error); }},
      {"only the header on disk", [&] { env.replace_file(map_path, only_header, 0600); }},
  };
  for (const auto& t : tears) {
    SCOPED_TRACE(t.name);
    std::filesystem::remove(map_path);
    env.write_new_file(map_path, held, 0600);
    t.tear();
    EXPECT_NE(read("map"), held);
    EXPECT_FALSE(parse_block_map(read("map")));
    write_block_map_file(env, map_path, next);
    EXPECT_EQ(read("map"), whole);
  }
}

// What a holder could make of authentic pieces does not open: a block of
// an older snapshot, blocks swapped, a file cut short, an altered byte.
TEST_F(SnapshotBlocks, MixedOrAlteredSnapshotsDoNotOpen) {
  std::string text = text_of(4 * kBlock + 10, 2);
  const auto old_map = seal(text, "old");
  text[kBlock + 1] ^= 1;
  const auto new_map = seal(text, "new", &old_map, "old");
  const std::string old_sealed = read("old");
  const std::string sealed = read("new");
  const uint64_t rec = kBlock + kBlockSnapshotRecordOverhead;
  auto record = [&](const std::string& s, uint64_t i) { return s.substr(new_map.record_offset(i), rec); };

  std::string rolled_back = sealed;
  rolled_back.replace(new_map.record_offset(1), rec, record(old_sealed, 1));
  std::string swapped = sealed;
  swapped.replace(new_map.record_offset(0), rec, record(sealed, 2));
  swapped.replace(new_map.record_offset(2), rec, record(sealed, 0));
  std::string cut = sealed;
  cut.erase(new_map.record_offset(3), rec);
  std::string altered = sealed;
  altered[new_map.record_offset(2) + 40] ^= 1;
  std::string old_trailer = sealed;
  old_trailer.replace(sealed.size() - kBlockSnapshotTrailer, kBlockSnapshotTrailer,
                      old_sealed.substr(old_sealed.size() - kBlockSnapshotTrailer));
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"a block of the older snapshot", rolled_back},
      {"two blocks swapped", swapped},
      {"a block cut out", cut},
      {"a byte altered", altered},
      {"the older trailer", old_trailer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(open_manifest_snapshot(as_bytes(c.bytes), key_of(1)), Error);
    std::filesystem::remove(dir.path() / "in");
    env.write_new_file(dir.path() / "in", c.bytes, 0600);
    EXPECT_THROW(open_manifest_snapshot_file(env, dir.path() / "in", dir.path() / "out", key_of(1)), Error);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "out"));
  }
}

}  // namespace
}  // namespace morvane::core
