#include <gtest/gtest.h>

#include <algorithm>

#include "core/crypto/crypto.h"
#include "core/db/manifest.h"
#include "testing/temp_root.h"

namespace morvane::core {
namespace {

using testing::TempDir;

std::string cid(const std::string& seed) { return blake3_hex(std::string_view(seed)); }

// A file whose chunks are named by the seeds given, each with a shard "local"
// and one at a holder.
FileRecord file_of(const std::string& path, const std::vector<std::string>& chunk_seeds) {
  FileRecord r;
  r.virtual_path = path;
  r.blake3_hash = std::string(64, 'b');
  for (size_t c = 0; c < chunk_seeds.size(); ++c) {
    const std::string id = cid(chunk_seeds[c]);
    r.chunks.push_back({id, c * 100, 100, false, std::string(24, 'f'), 116, 1, 1});
    r.shards.push_back({id + "_0", id, 0, "local", std::nullopt});
    r.shards.push_back({id + "_1", id, 1, "192.0.2.1:7474", "peer-a"});
  }
  return r;
}

class Released : public ::testing::Test {
 protected:
  Released() : m(open_manifest(dir.path() / "manifest.db", std::nullopt)) {}

  // "chunk:<seed>" / "shard:<seed>_i@holder" for what is noted, sorted.
  std::vector<std::string> noted() {
    std::vector<std::string> out;
    for (const auto& c : m.list_released_here(1000))
      out.push_back(c.chunk ? "chunk:" + c.name : "shard:" + c.name + "@" + c.holder);
    for (const auto& c : m.take_released_remote(0, 0, 1000)) out.push_back("shard:" + c.name + "@" + c.holder);
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::vector<std::string> all_of(const std::string& seed) {
    const std::string id = cid(seed);
    std::vector<std::string> out{"chunk:" + id, "shard:" + id + "_0@local", "shard:" + id + "_1@192.0.2.1:7474"};
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir;
  Manifest m;
};

// A record replaced, rewritten with one chunk changed, or removed releases
// exactly the chunks no record uses any more, with their shards; a chunk
// another record shares stays until its last user goes.
TEST_F(Released, OnlyWhatNoRecordUses) {
  m.insert_file(file_of("f", {"a", "b"}));
  m.insert_file(file_of("g", {"b"}));  // shares b
  EXPECT_TRUE(noted().empty());

  m.insert_file(file_of("f", {"a", "c"}));  // a patch of the second chunk
  EXPECT_TRUE(noted().empty()) << "b is still g's";

  m.insert_file(file_of("f", {"d"}));  // rewritten whole
  auto expected = all_of("a");
  for (auto& n : all_of("c")) expected.push_back(n);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(noted(), expected);
  std::vector<int64_t> ids;
  for (const auto& c : m.list_released_here(1000)) ids.push_back(c.id);
  for (const auto& c : m.take_released_remote(0, 0, 1000)) ids.push_back(c.id);
  m.forget_released(ids);
  EXPECT_EQ(m.count_released(), 0u);

  m.delete_file("g");  // b's last user
  EXPECT_EQ(noted(), all_of("b"));
}

// The same chunk written again in the transaction or a later one takes its
// note back; a shard at a lost holder is never noted (nothing to delete).
TEST_F(Released, NotesAreStruckWhenTheNameComesBack) {
  FileRecord f = file_of("f", {"a"});
  f.shards[1].peer_id = "lost";
  m.insert_file(f);
  m.delete_file("f");
  const std::string id = cid("a");
  EXPECT_EQ(noted(), (std::vector<std::string>{"chunk:" + id, "shard:" + id + "_0@local"}));
  m.insert_file(f);
  EXPECT_TRUE(noted().empty());
}

// Deletes at holders are taken once per lease: a second run does not take
// them again until it ends, and a retry waits for its time.
TEST_F(Released, RemoteDeletesAreLeasedAndRetriedLater) {
  m.insert_file(file_of("f", {"a"}));
  m.delete_file("f");
  const auto taken = m.take_released_remote(100, 700, 10);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].holder_peer_id, "peer-a");
  EXPECT_TRUE(m.take_released_remote(699, 1000, 10).empty());
  m.retry_released(taken[0].id, 1, 800);
  EXPECT_TRUE(m.take_released_remote(799, 1000, 10).empty());
  const auto again = m.take_released_remote(800, 1000, 10);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].attempts, 1u);
}

}  // namespace
}  // namespace morvane::core
