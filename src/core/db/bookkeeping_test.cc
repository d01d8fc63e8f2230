#include "core/db/bookkeeping.h"

#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <functional>

#include "core/crypto/crypto.h"
#include "core/db/manifest.h"
#include "core/db/room_refusals.h"
#include "testing/temp_root.h"

namespace morvane::core {
namespace {

using testing::TempDir;

// A file of one chunk with both shards kept here: noted for placement (two
// rows here, parity count 1) and, once removed, released.
FileRecord file_at(const std::string& path) {
  const std::string id = blake3_hex(std::string_view(path));
  FileRecord r;
  r.virtual_path = path;
  r.blake3_hash = std::string(64, 'b');
  r.chunks.push_back({id, 0, 100, false, std::string(24, 'f'), 116, 1, 1});
  r.shards.push_back({id + "_0", id, 0, "local", std::nullopt});
  r.shards.push_back({id + "_1", id, 1, "192.0.2.1:7474", "peer-a"});
  r.shards.push_back({id + "_2", id, 2, "local", std::nullopt});
  return r;
}

// What the manifest's writers do, and whether each changes its contents as
// a copy of it would show: the books kept about retries are no change.
TEST(Bookkeeping, OnlyWritesARecoveryNeedsChangeTheContents) {
  TempDir dir;
  Manifest m = open_manifest(dir.path() / "manifest.db", std::nullopt);
  m.insert_file(file_at("a"));
  m.insert_file(file_at("b"));
  m.delete_file("b");  // its copies noted
  m.take_released_remote(0, 0, 10, INT64_MAX);  // the removal acknowledged: the version's rows go
  const std::string chunk_a = blake3_hex(std::string_view("a"));
  auto& c = m.connection();
  struct Case {
    const char* name;
    std::function<void()> write;
    bool changes;
  };
  const Case cases[] = {
      {"a released copy leased", [&] { m.take_released_remote(0, 100, 10, INT64_MAX); }, false},
      {"a released copy asked again later",
       [&] { m.retry_released(m.take_released_remote(1000, 1100, 1, INT64_MAX).at(0).id, 1, 2000); }, false},
      {"a given back copy forgotten", [&] { m.forget_released({m.take_released_remote(5000, 5100, 1, INT64_MAX).at(0).id}); },
       false},
      {"a chunk put off", [&] { m.defer_placement({chunk_a}, 9999); }, false},
      {"every chunk due again", [&] { m.hasten_placement(); }, false},
      {"a chunk tried in vain", [&] { m.settle_placement({chunk_a}, 10, 60, 3600); }, false},
      {"a peer refused for room", [&] { room_refusals::refused(c, "192.0.2.9:7474", 10); }, false},
      {"room freed at the peer", [&] { room_refusals::room_changed(c, "192.0.2.9:7474"); }, false},
      {"nested books",
       [&] { bookkeeping(c, [&] { bookkeeping(c, [&] { m.defer_placement({chunk_a}, 1); }); m.hasten_placement(); }); },
       false},
      {"a shard moved", [&] { m.set_shard_holder(chunk_a + "_2", "192.0.2.2:7474", std::nullopt); }, true},
      {"a file stored", [&] { m.insert_file(file_at("c")); }, true},
      {"a file removed", [&] { m.delete_file("c"); }, true},
  };
  for (const auto& k : cases) {
    const uint64_t before = content_changes(c);
    const auto total_before = sqlite3_total_changes64(c.raw());
    k.write();
    EXPECT_NE(sqlite3_total_changes64(c.raw()), total_before) << k.name << ": the case writes nothing";
    EXPECT_EQ(content_changes(c) != before, k.changes) << k.name;
  }
}

// A peer that refused for room waits, each wait after a refusal twice the
// last up to the longest, until room is freed there.
TEST(RoomRefusals, WaitsDoubleUpToTheLongestAndEndWhenRoomIsFreed) {
  TempDir dir;
  Manifest m = open_manifest(dir.path() / "manifest.db", std::nullopt);
  auto& c = m.connection();
  const std::string peer = "192.0.2.9:7474";
  EXPECT_TRUE(room_refusals::is_refusal("Failed to store shard: No space: 1 MB / 1 MB used — 0 B available, 2 KB asked"));
  EXPECT_FALSE(room_refusals::is_refusal("Connection refused"));
  EXPECT_TRUE(room_refusals::waiting(c, 0).empty());
  int64_t now = 1000;
  int64_t wait = room_refusals::kFirstWaitSecs;
  for (int refusal = 0; refusal < 8; ++refusal) {
    room_refusals::refused(c, peer, now);
    EXPECT_TRUE(room_refusals::waiting(c, now + wait - 1).contains(peer)) << refusal;
    EXPECT_FALSE(room_refusals::waiting(c, now + wait).contains(peer)) << refusal;
    now += wait;
    wait = std::min(wait * 2, room_refusals::kLongestWaitSecs);
  }
  room_refusals::refused(c, peer, now);
  room_refusals::room_changed(c, peer);
  EXPECT_TRUE(room_refusals::waiting(c, now).empty());
  room_refusals::refused(c, peer, now);
  EXPECT_FALSE(room_refusals::waiting(c, now + room_refusals::kFirstWaitSecs).contains(peer)) << "the waits start over";
}

}  // namespace
}  // namespace morvane::core
