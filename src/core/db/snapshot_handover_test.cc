/*
 * Exercises the hand-over on real files in a temporary directory: a whole one, one with a damaged
 * map and one that lost its file. The fixture seals a small database into `fetched`, and the tests
 * hand that over and compare the sealed file's contents around the take.
 */
#include "core/db/snapshot_handover.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <string>

#include "core/crypto/crypto.h"
#include "testing/real_env.h"
#include "testing/temp_root.h"

namespace morvane::core {
namespace {

namespace fs = std::filesystem;

class SnapshotHandover : public ::testing::Test {
 protected:
  env::Env& env = morvane::testing::real_env();
  morvane::testing::TempDir dir;
  // Built from `dir`, so it must be declared after it.
  fs::path sealed = sealed_snapshot_beside(dir.path() / "data" / "manifest.db");

  SnapshotHandover() {
    // Only the sealed path's directory is made here; the source database and `fetched` stay one
    // level up, which lets a test count what a hand-over leaves.
    fs::create_directories(sealed.parent_path());
    Key key{};
    key.fill(7);
    env.write_new_file(dir.path() / "manifest.db", std::string(5000, 'm'), 0600);
    map = seal_snapshot_blocks(env, dir.path() / "manifest.db", dir.path() / "fetched", key, nullptr, "none", 1024);
  }
  std::string read(const fs::path& p) { return env.read_file(p, 1 << 20); }
  SnapshotBlockMap map;
};

// The fetched copy takes the place of the node's sealed snapshot, once.
TEST_F(SnapshotHandover, TheFetchedCopyIsTakenOnce) {
  EXPECT_EQ(sealed, dir.path() / "data" / "manifest.snapshot");
  EXPECT_FALSE(take_handed_snapshot(env, sealed));
  env.write_new_file(sealed, "the node's own", 0600);
  hand_over_snapshot(env, sealed, dir.path() / "fetched", map);
  EXPECT_EQ(read(sealed), "the node's own") << "nothing moves before the daemon takes it";

  const auto taken = take_handed_snapshot(env, sealed);
  ASSERT_TRUE(taken);
  EXPECT_EQ(serialize_block_map(*taken), serialize_block_map(map));
  EXPECT_EQ(read(sealed), read(dir.path() / "fetched"));
  EXPECT_EQ(blake3_hex(read(sealed)), map.digest);
  EXPECT_FALSE(take_handed_snapshot(env, sealed));
  EXPECT_EQ(std::distance(fs::directory_iterator(sealed.parent_path()), fs::directory_iterator()), 1)
      << "only the sealed snapshot is left";
}

// A map that does not read, or one without its file, moves nothing and is
// not found again.
TEST_F(SnapshotHandover, AHalfOrDamagedHandOverIsDropped) {
  const fs::path handed_map = sealed.string() + ".restored.map";
  const fs::path handed_file = sealed.string() + ".restored";
  for (const bool damaged : {true, false}) {
    SCOPED_TRACE(damaged ? "damaged map" : "map without its file");
    env.write_new_file(sealed, "own", 0600);
    hand_over_snapshot(env, sealed, dir.path() / "fetched", map);
    if (damaged) {
      env.replace_file(handed_map, "not a map", 0600);
    } else {
      fs::remove(handed_file);
    }
    EXPECT_FALSE(take_handed_snapshot(env, sealed));
    EXPECT_EQ(read(sealed), "own");
    EXPECT_FALSE(fs::exists(handed_map));
    // The first take removed the map, so the second finds nothing, even in the damaged round where
    // the handed file is still there.
    EXPECT_FALSE(take_handed_snapshot(env, sealed));
    // Cleared for the next round, which writes `sealed` as a new file. In the second round the
    // handed file is already gone, and fs::remove just returns false.
    fs::remove(sealed);
    fs::remove(handed_file);
  }
}

}  // namespace
}  // namespace morvane::core
