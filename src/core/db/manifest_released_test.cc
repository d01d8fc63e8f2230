#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>

#include <fmt/format.h>

#include <algorithm>

#include "core/crypto/crypto.h"
#include "core/db/manifest.h"
#include "core/db/manifest_snapshot.h"
#include "core/env/fault_env.h"
#include "testing/temp_root.h"

namespace morvane::core {
namespace {

using testing::TempDir;

// Every peer has acknowledged every snapshot: no note is held.
constexpr int64_t kAll = INT64_MAX;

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
    for (const auto& c : m.list_released_here(1000, kAll))
      out.push_back(c.chunk ? "chunk:" + c.name : "shard:" + c.name + "@" + c.holder);
    for (const auto& c : m.take_released_remote(0, 0, 1000, kAll)) out.push_back("shard:" + c.name + "@" + c.holder);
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
  for (const auto& c : m.list_released_here(1000, kAll)) ids.push_back(c.id);
  for (const auto& c : m.take_released_remote(0, 0, 1000, kAll)) ids.push_back(c.id);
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

// Where a chunk's shards are, as a read of a held version finds them: the
// rows while a record names them, the old place too once a shard moved,
// the notes once the version went, nothing once they are removed; never a
// lost one, and each place once.
TEST_F(Released, KnownCopiesFollowTheShardsUntilTheyAreRemoved) {
  FileRecord f = file_of("f", {"a"});
  const std::string id = cid("a");
  f.shards.push_back({id + "_12", id, 12, "lost", std::nullopt});
  m.insert_file(f);
  m.insert_file(file_of("other", {"b"}));
  auto places = [&] {
    std::vector<std::string> out;
    for (const auto& s : m.known_copies({id, cid("missing")})) {
      EXPECT_EQ(s.chunk_id, id);
      EXPECT_EQ(s.fragment_id, id + "_" + std::to_string(s.shard_index));
      out.push_back(fmt::format("{}@{}/{}", s.shard_index, s.peer_id, s.crypto_peer_id.value_or("-")));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  using Places = std::vector<std::string>;
  EXPECT_EQ(places(), (Places{"0@local/-", "1@192.0.2.1:7474/peer-a"}));
  m.connection().execute("UPDATE shards SET peer_id = '192.0.2.9:7474', crypto_peer_id = NULL WHERE fragment_id = ?1", {id + "_1"});
  const Places moved{"0@local/-", "1@192.0.2.1:7474/peer-a", "1@192.0.2.9:7474/-"};
  EXPECT_EQ(places(), moved);
  m.delete_file("f");
  EXPECT_EQ(places(), moved) << "noted, not yet removed";
  std::vector<int64_t> ids;
  for (const auto& c : m.list_released_here(1000, kAll)) ids.push_back(c.id);
  for (const auto& c : m.take_released_remote(0, 0, 1000, kAll)) ids.push_back(c.id);
  m.forget_released(ids);
  EXPECT_TRUE(places().empty());
}

// Deletes at holders are taken once per lease: a second run does not take
// them again until it ends, and a retry waits for its time.
TEST_F(Released, RemoteDeletesAreLeasedAndRetriedLater) {
  m.insert_file(file_of("f", {"a"}));
  m.delete_file("f");
  const auto taken = m.take_released_remote(100, 700, 10, kAll);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].holder_peer_id, "peer-a");
  EXPECT_TRUE(m.take_released_remote(699, 1000, 10, kAll).empty());
  m.retry_released(taken[0].id, 1, 800);
  EXPECT_TRUE(m.take_released_remote(799, 1000, 10, kAll).empty());
  const auto again = m.take_released_remote(800, 1000, 10, kAll);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].attempts, 1u);
}

// A note waits for a snapshot built after it: it carries the generation of
// the latest snapshot recorded when it was written, and goes only below an
// acknowledged generation above that. Moving a shard to another holder, or
// writing its row anew at another, notes the old place too; what waits is
// what a prune keeps, and the status counts it with its bytes.
TEST_F(Released, NotesWaitForASnapshotBuiltAfterThem) {
  write_snapshot_info(m.connection(), {4, 1000, false});
  m.insert_file(file_of("f", {"a"}));
  m.insert_file(file_of("g", {"b"}));
  m.delete_file("f");  // noted after snapshot 4
  write_snapshot_info(m.connection(), {5, 1010, false});
  const std::string b = cid("b");
  m.set_shard_holder(b + "_1", "198.51.100.7:7474", "peer-b");  // repaired or moved after snapshot 5
  m.set_shard_holder(b + "_0", "192.0.2.9:7474", "peer-c");     // a local shard moved (rebalance)

  struct Case {
    int64_t acked;
    size_t here, remote;
  };
  for (const Case& c : {Case{0, 0, 0}, Case{4, 0, 0}, Case{5, 2, 1}, Case{6, 3, 2}}) {
    SCOPED_TRACE(c.acked);
    EXPECT_EQ(m.list_released_here(100, c.acked).size(), c.here);
    EXPECT_EQ(m.take_released_remote(0, 0, 100, c.acked).size(), c.remote);
  }
  const auto held = m.list_held_released_remote(5).copies;
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0], (std::pair<std::string, std::string>{b + "_1", "192.0.2.1:7474"}));
  // f: its chunk (116 bytes) when the cache holds it, and two shards of
  // 116 / 1 data shard each; g's moved shards: two more.
  EXPECT_EQ(m.pending_removals([](std::string_view) { return true; }), (PendingRemovals{5, 116 * 5}));
  EXPECT_EQ(m.pending_removals([](std::string_view) { return false; }), (PendingRemovals{4, 116 * 4}));

  // Back at the old holder, its note goes (nothing there is released) and
  // the place it leaves is noted instead.
  m.set_shard_holder(b + "_1", "192.0.2.1:7474", "peer-a");
  EXPECT_EQ(m.list_held_released_remote(5).copies,
            (std::vector<std::pair<std::string, std::string>>{{b + "_1", "198.51.100.7:7474"}}));
}

// The engine's steps for one statement, its triggers' included.
uint64_t steps_of(sqlite::Connection& c, const std::string& sql) {
  sqlite::Statement q = c.prepare(sql);
  q.run();
  return static_cast<uint64_t>(sqlite3_stmt_status(q.raw(), SQLITE_STMTSTATUS_VM_STEP, 0));
}

// What striking the note of a shard costs, as (the row named here again, a
// row written anew here): the first walked every note held here when the
// engine took the holder's index (after a loss, one per shard this node
// kept, for each shard rebuilt and kept here).
std::pair<uint64_t, uint64_t> strike_cost(Manifest& m, const std::string& id) {
  auto& c = m.connection();
  c.execute("UPDATE shards SET peer_id = 'lost' WHERE fragment_id = ?1", {id + "_0"});
  const uint64_t named = steps_of(c, "UPDATE shards SET peer_id = 'local' WHERE fragment_id = '" + id + "_0'");
  const uint64_t written = steps_of(
      c, "INSERT INTO shards (fragment_id, chunk_id, shard_index, peer_id) VALUES ('" + id + "_2', '" + id + "', 2, 'local')");
  c.execute("DELETE FROM shards WHERE fragment_id = ?1", {id + "_2"});
  return {named, written};
}

// Thousands of notes held here, as a loss leaves them.
void note_many_here(Manifest& m) {
  m.connection().exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
      "INSERT INTO released (kind, name, holder) SELECT 1, printf('other_%d', i), 'local' FROM n;");
}

void expect_cost_does_not_grow(Manifest& m, const std::string& id, std::pair<uint64_t, uint64_t> few) {
  const auto many = strike_cost(m, id);
  EXPECT_LT(many.first, few.first + 100);
  EXPECT_LT(many.second, few.second + 100);
}

// Striking a note costs the same whatever the other notes held here; a
// database an earlier build made (its triggers took the holder's index)
// gets the triggers anew once, and a later open writes no schema.
TEST_F(Released, StrikingANoteDoesNotWalkTheOtherNotesHeldHere) {
  m.insert_file(file_of("f", {"a"}));
  const std::string id = cid("a");
  const auto few = strike_cost(m, id);
  note_many_here(m);
  expect_cost_does_not_grow(m, id, few);

  // The triggers as an earlier build wrote them.
  auto& c = m.connection();
  for (const char* name : {"note_moved_shard", "keep_noted_shard"}) {
    sqlite::Statement q = c.prepare("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?1");
    q.bind(1, name);
    ASSERT_TRUE(q.step()) << name;
    std::string old = q.column_text(0);
    q = sqlite::Statement();
    const auto at = old.find("+holder");
    ASSERT_NE(at, std::string::npos) << old;
    old.erase(at, 1);
    c.exec(std::string("DROP TRIGGER ") + name + "; " + old + ";");
  }
  EXPECT_GT(strike_cost(m, id).first, few.first + 1000) << "the earlier form walks the notes";

  auto schema_version = [](Manifest& x) {
    sqlite::Statement q = x.connection().prepare("PRAGMA schema_version");
    EXPECT_TRUE(q.step());
    return q.column_int64(0);
  };
  const auto path = dir.path() / "manifest.db";
  int64_t renewed = 0;
  {
    Manifest again = open_manifest(path, std::nullopt);
    expect_cost_does_not_grow(again, id, few);
    renewed = schema_version(again);
  }
  Manifest later = open_manifest(path, std::nullopt);
  EXPECT_EQ(schema_version(later), renewed);
}

// The triggers renewed for a database an earlier build made: cut off at any
// step of the open (the machine dies there), the database keeps each trigger,
// in its old form or its new one, never neither.
TEST(ReleasedTriggers, ARenewalCutOffAtAnyStepLeavesEveryTrigger) {
  TempDir dir;
  const auto path = dir.path() / "manifest.db";
  const char* names[] = {"note_moved_shard", "keep_noted_shard"};
  {
    Manifest m = open_manifest(path, std::nullopt);
    auto& c = m.connection();
    for (const char* name : names) {
      sqlite::Statement q = c.prepare("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?1");
      q.bind(1, name);
      ASSERT_TRUE(q.step()) << name;
      std::string old = q.column_text(0);
      q = sqlite::Statement();
      old.erase(old.find("+holder"), 1);
      c.exec(std::string("DROP TRIGGER ") + name + "; " + old + ";");
    }
    m.close();
  }
  auto& real = testing::real_env();
  const std::string earlier = real.read_file(path, 1 << 24);
  for (int n = 1;; ++n) {
    for (const char* suffix : {"-wal", "-shm"}) real.remove(path.string() + suffix);
    real.remove(path);
    real.write_new_file(path, earlier, 0600);
    env::FaultInjectionEnv env(real);
    env.stop_after(n);
    bool opened = false;
    try {
      Manifest m = open_manifest(env, path, std::nullopt);
      opened = env.total_calls() <= n;
    } catch (const std::exception&) {
      // cut off: what the disk keeps is checked below
    }
    env.crash();
    auto c = sqlite::Connection::open(real, path, sqlite::kOpenReadWriteCreate);
    sqlite::Statement q = c.prepare(
        "SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name IN ('note_moved_shard', "
        "'keep_noted_shard')");
    ASSERT_TRUE(q.step());
    EXPECT_EQ(q.column_int64(0), 2) << "cut off after " << n << " calls";
    if (opened) break;
  }
}

}  // namespace
}  // namespace morvane::core
