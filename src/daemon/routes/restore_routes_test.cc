/*
 * Checks that a manifest restore either takes effect completely or leaves the old manifest in use.
 * The route tests build a database in a scratch directory, read it back as bytes, post them to a
 * served node, and then look at the answer, the file listing and what remains on disk. The last
 * test calls the maintenance function directly on a fault-injecting environment, stopping it after
 * varying numbers of calls and reopening the database each time. Node manifests are seeded before
 * serve(), since from then on the node itself uses them.
 */
#include "daemon/routes/restore_routes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/db/manifest_snapshot.h"
#include "core/db/sqlite.h"
#include "core/env/fault_env.h"
#include "daemon/maintenance/manifest_restore.h"
#include "daemon/routes/routes_test_util.h"

namespace morvane::daemon {
namespace {

namespace fs = std::filesystem;

core::FileRecord file_named(const std::string& path) {
  return core::FileRecord{path, 5, std::string(64, '0'), 1, std::nullopt, {}, {}};
}

// The bytes of a manifest database holding `paths`, plain or keyed.
std::string manifest_bytes(const fs::path& dir, const std::vector<std::string>& paths,
                           std::optional<std::string> key = std::nullopt) {
  const fs::path file = dir / "upload.db";
  // Repeated calls reuse one file name, and SQLite keeps its write-ahead log and shared memory
  // beside the database, so a stale pair would be taken as belonging to the new file.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix);
  {
    auto m = key ? core::open_manifest(file, std::string_view(*key)) : core::open_manifest(file, std::nullopt);
    for (const auto& p : paths) m.insert_file(file_named(p));
    m.close();
  }
  return morvane::testing::real_env().read_file(file, 64 << 20);
}

// A database holding only what the given SQL creates, for uploads that are valid SQLite but lack
// parts of the manifest's schema.
std::string sqlite_bytes(const fs::path& dir, const std::string& sql) {
  const fs::path file = dir / "other.db";
  fs::remove(file);
  {
    auto c = core::sqlite::Connection::open(morvane::testing::real_env(), file);
    c.exec(sql);
    c.close();
  }
  return morvane::testing::real_env().read_file(file, 64 << 20);
}

// The long names make the database span many pages: 200 paths hold over 41,000 bytes of text, so
// cutting the file in half loses real content.
std::vector<std::string> many_paths(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("file-" + std::to_string(i) + std::string(200, 'x'));
  return out;
}

class RestoreRouteTest : public ::testing::Test, public testing::ServedNode {
 protected:
  morvane::testing::ClientResponse restore(const std::string& body) {
    return call("POST", "/admin/restore", body, false);
  }
  // Read over HTTP, so the list comes from whichever manifest the node is serving at that moment,
  // not from a handle the test kept.
  std::vector<std::string> listed() {
    std::vector<std::string> out;
    for (const auto& e : nlohmann::json::parse(call("GET", "/files").body)) out.push_back(e["virtual_path"]);
    return out;
  }
  fs::path tmp_path() { return maintenance::restore_temp_path(layout().manifest_db_path()); }
  // Anything an upload left beside the manifest.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(layout().manifest_db_path().parent_path())) {
      const std::string name = e.path().filename().string();
      // Matched by a part of the name, because the route picks the upload's exact name itself.
      if (name.find(".restore_") != std::string::npos) out.push_back(name);
    }
    return out;
  }
  // Uploads are built here, away from the manifest's directory that leftovers() searches.
  morvane::testing::TempDir scratch_;
};

TEST_F(RestoreRouteTest, BadUploadsLeaveTheManifestAsItWas) {
  manifest().insert_file(file_named("kept"));
  const std::string whole = manifest_bytes(scratch_.path(), many_paths(200));
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string text;
  };
  // The cases run in turn against one node, so each refusal must also leave it fit to take the
  // next upload. They go from no bytes at all, through a foreign key and a missing column, to a
  // file cut in half and one cut down to SQLite's 100-byte header.
  const Case cases[] = {
      {"empty", "", 400, "Empty manifest body"},
      {"not a database", std::string(5000, 'z'), 400, "Not a valid morvane manifest database"},
      {"keyed", manifest_bytes(scratch_.path(), {"x"}, std::string(64, 'b')), 400,
       "Not a valid morvane manifest database"},
      {"no is_dir", sqlite_bytes(scratch_.path(), "CREATE TABLE files (virtual_path TEXT);"), 400,
       "Not a valid morvane manifest database"},
      {"truncated", whole.substr(0, whole.size() / 2), 400, "Not a valid morvane manifest database"},
      {"header only", whole.substr(0, 100), 400, "Not a valid morvane manifest database"},
  };
  serve();
  for (const auto& c : cases) {
    auto r = restore(c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.text) << c.name;
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << c.name;
  }
  // Larger than any buffered body: taken, checked and refused all the same.
  auto huge = restore(std::string(api::kApiBodyLimit + 1, 'z'));
  EXPECT_EQ(huge.status, 400);
  EXPECT_EQ(huge.body, "Not a valid morvane manifest database");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  // Checked once after all seven refusals: a swap by any of them would have lost "kept".
  EXPECT_EQ(listed(), std::vector<std::string>{"kept"});
}

// The manifest of a large node is far above the buffered body limit: it is
// streamed to a file beside the manifest and restored from there.
TEST_F(RestoreRouteTest, AManifestAboveTheBufferedLimitIsRestored) {
  const fs::path file = scratch_.path() / "large.db";
  {
    auto m = core::open_manifest(file, std::nullopt);
    m.insert_file(file_named("big-a"));
    m.insert_file(file_named("big-b"));
    // The extra table only adds bulk. Its zero-filled blob is 1 MiB over the buffered limit, so
    // two file records are enough to make a large upload.
    m.connection().exec("CREATE TABLE padding (b BLOB)");
    m.connection().execute("INSERT INTO padding VALUES (zeroblob(?1))",
                           {static_cast<int64_t>(api::kApiBodyLimit + (1 << 20))});
    m.close();
  }
  const std::string upload = morvane::testing::real_env().read_file(file, 64 << 20);
  // Without this the test could pass on an upload small enough to be buffered, and prove nothing
  // about streaming.
  ASSERT_GT(upload.size(), api::kApiBodyLimit);
  serve();
  auto r = restore(upload);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"status\":\"restored\",\"files\":2,\"snapshot_time\":0}");
  EXPECT_EQ(listed(), (std::vector<std::string>{"big-a", "big-b"}));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(RestoreRouteTest, APlainManifestIsSwappedInAndEncrypted) {
  manifest().insert_file(file_named("old"));
  const std::string upload = manifest_bytes(scratch_.path(), {"new-a", "new-b"});
  serve();
  auto r = restore(upload);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"status\":\"restored\",\"files\":2,\"snapshot_time\":0}");
  EXPECT_EQ(listed(), (std::vector<std::string>{"new-a", "new-b"}));
  EXPECT_TRUE(logged("Manifest hot-restored via /admin/restore"));
  const fs::path db = layout().manifest_db_path();
  EXPECT_FALSE(fs::exists(tmp_path()));
  EXPECT_FALSE(fs::exists(maintenance::restore_backup_path(db)));
  EXPECT_FALSE(maintenance::is_restorable_manifest(morvane::testing::real_env(), db));  // keyed now
  // Opening with the node's key and finding a new file shows that the keyed database holds the
  // uploaded content.
  EXPECT_NO_THROW(core::open_manifest(db, std::string_view(manifest_key())).get_file("new-a"));
  // Writes go to the new manifest.
  EXPECT_EQ(call("POST", "/dirs/create", "{\"virtual_path\":\"d\"}").status, 200);
  EXPECT_EQ(listed(), (std::vector<std::string>{"d", "new-a", "new-b"}));
}

// What a recovery fetches from a peer is the manifest as it lay on disk,
// keyed under this node's own manifest key: it is restored as it is.
TEST_F(RestoreRouteTest, AManifestKeyedUnderTheNodesKeyIsRestored) {
  manifest().insert_file(file_named("old"));
  const std::string upload = manifest_bytes(scratch_.path(), {"keyed-a", "keyed-b"}, manifest_key());
  serve();
  auto r = restore(upload);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(listed(), (std::vector<std::string>{"keyed-a", "keyed-b"}));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  auto reopened = core::open_manifest(layout().manifest_db_path(), std::string_view(manifest_key()));
  // Read from the file through a second connection, which shows that the hold on pruning is
  // recorded in the database itself and not just in the running node's memory.
  EXPECT_TRUE(core::read_snapshot_info(reopened.connection()).value_or(core::SnapshotInfo{}).restore_unsettled);
}

// The snapshot's own record of its age comes back in the answer, and the
// node holds its prunes until the peers' snapshots are known to be no newer.
TEST_F(RestoreRouteTest, ARestoreSaysHowOldTheSnapshotIsAndHoldsPruning) {
  const fs::path file = scratch_.path() / "dated.db";
  {
    auto m = core::open_manifest(file, std::nullopt);
    m.insert_file(file_named("a"));
    m.insert_file(file_named("b"));
    m.insert_file(file_named("c"));
    // Generation 7, the creation time, and a restore flag that starts out false; the last check of
    // this test expects the same two numbers with the flag turned to true.
    core::write_snapshot_info(m.connection(), {7, 1700000000, false});
    m.close();
  }
  const std::string upload = morvane::testing::real_env().read_file(file, 64 << 20);
  serve();
  auto r = restore(upload);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"status\":\"restored\",\"files\":3,\"snapshot_time\":1700000000}");
  EXPECT_EQ(deps().sync.replication.restored_mark(), (maintenance::SnapshotMark{7, 1700000000}));
  // Nothing here has told the node how old this peer's snapshot is, so the restore cannot count as
  // settled.
  EXPECT_FALSE(deps().sync.replication.restore_settled({"192.0.2.9:4001"}));
  auto reopened = core::open_manifest(layout().manifest_db_path(), std::string_view(manifest_key()));
  EXPECT_EQ(core::read_snapshot_info(reopened.connection()), (core::SnapshotInfo{7, 1700000000, true}));
}

// Unlike the refused uploads, this one fails only after the swap, hence a 500 in place of a 400.
// The old manifest must then be put back and be fully usable, so the test creates a directory as
// well as listing files.
TEST_F(RestoreRouteTest, AnUploadThatCannotBeOpenedPutsTheOldManifestBack) {
  manifest().insert_file(file_named("old"));
  // Passes the check, but the manifest's own index on virtual_path cannot be
  // built over it.
  const std::string upload = sqlite_bytes(scratch_.path(), "CREATE TABLE files (is_dir INTEGER);");
  serve();
  auto r = restore(upload);
  EXPECT_EQ(r.status, 500);
  // A starts-with check: the text after the prefix is the database's own error and may vary.
  EXPECT_EQ(r.body.rfind("Re-opening manifest: ", 0), 0u) << r.body;
  EXPECT_EQ(listed(), std::vector<std::string>{"old"});
  EXPECT_EQ(call("POST", "/dirs/create", "{\"virtual_path\":\"d\"}").status, 200);
  EXPECT_EQ(listed(), (std::vector<std::string>{"d", "old"}));
}

// A restore stopped by a crash leaves a manifest.db that opens with the key
// and holds either the old or the new files; the upload is never readable
// by others on the way. The stops are spread over the whole restore (each
// one costs several key derivations).
TEST(ManifestRestoreCrash, EveryStepLeavesAManifestThatOpens) {
  morvane::testing::TempDir scratch;
  const std::string key(64, 'k');
  const std::string upload = manifest_bytes(scratch.path(), {"new"});
  // (steps allowed, whether the restore finished)
  auto attempt = [&](std::optional<int> steps) {
    morvane::testing::TempDir dir;
    const fs::path db = dir.path() / "manifest.db";
    core::env::FaultInjectionEnv env(morvane::testing::real_env());
    std::shared_ptr<core::Manifest> current =
        std::make_shared<core::Manifest>(core::open_manifest(env, db, std::string_view(key)));
    current->insert_file(file_named("old"));
    // Counted from after the setup, so the result covers the restore's calls alone and not those
    // that created the old manifest.
    const int before = env.total_calls();
    if (steps) env.stop_after(*steps);
    const auto outcome = maintenance::restore_manifest(
        env, db, key, *current, upload, [&](std::shared_ptr<core::Manifest> m) { current = std::move(m); });
    const int used = env.total_calls() - before;
    if (const auto tmp = maintenance::restore_temp_path(db); fs::exists(tmp)) {
      // The mask keeps the group and other bits: 0600 gives 0 and passes, while 0640 would leave
      // 040 and fail.
      EXPECT_EQ(morvane::testing::mode_of(tmp) & 077, 0u) << used;
    }
    // The manifest is released before the crash, so the reopening below does not share the
    // database with an earlier connection.
    current.reset();
    env.crash();
    auto reopened = core::open_manifest(env, db, std::string_view(key));
    const auto paths = reopened.list_file_paths();
    // One whole list or the other: an empty manifest or a mix of both files fails.
    EXPECT_TRUE(paths == std::vector<std::string>{"old"} || paths == std::vector<std::string>{"new"})
        << "stopped after " << steps.value_or(-1) << " calls";
    // Only the run without a stop must report success; a restore cut short may fail as long as the
    // database still opens.
    if (!steps) {
      EXPECT_TRUE(outcome.ok()) << outcome.text;
      EXPECT_EQ(paths, std::vector<std::string>{"new"});
    }
    return used;
  };
  const int total = attempt(std::nullopt);
  ASSERT_GT(total, 10);
  // Spreads the stops evenly: 400 calls give a stride of 10 and 40 attempts. Below 40 calls the
  // division yields 0, which max raises to 1, as the loop would otherwise never advance.
  const int stride = std::max(1, total / 40);
  for (int steps = 0; steps < total; steps += stride) attempt(steps);
}

}  // namespace
}  // namespace morvane::daemon
