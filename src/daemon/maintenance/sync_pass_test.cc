#include "daemon/maintenance/sync_pass.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <set>

#include <sys/stat.h>

#include "daemon/maintenance/maintenance_test_util.h"
#include "daemon/pipeline/pipeline_internal.h"
#include "core/api/json_record.h"
#include "core/env/fault_env.h"
#include "daemon/routes/status_routes.h"
#include "daemon/routes/sync_routes.h"
#include "daemon/routes/transfer_routes.h"

namespace morvane::daemon::maintenance {
namespace {

using core::Bytes;
using morvane::testing::random_bytes;
using pipeline::testing::text_bytes;
using testing::SyncNode;
namespace fs = std::filesystem;

class SyncPass : public SyncNode {
 protected:
  // An inbox file with these bytes, not yet queued.
  std::string inbox_file(const Bytes& data) {
    static int n = 0;
    const auto dir = layout().inbox_dir();
    fs::create_directories(dir);
    const auto path = (dir / (std::to_string(n++) + ".inbox")).string();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return path;
  }
  // Queues the bytes as the queue route does: an inbox file and its row.
  std::string queue(const Bytes& data, const std::string& vpath) {
    const auto inbox = inbox_file(data);
    auto job = [vpath, size = data.size(), inbox](core::Manifest& m) {
      m.queue_inbox_file(vpath, static_cast<int64_t>(size), inbox);
      return 0;
    };
    run(state_->databases().with_manifest(std::move(job)));
    return inbox;
  }
  std::vector<std::pair<std::string, std::string>> queued() {
    auto job = [](core::Manifest& m) { return m.list_inbox_files(); };
    return run(state_->databases().with_manifest(std::move(job)));
  }
};

TEST_F(SyncPass, QueuedFilesWaitForAKeyThenAreDistributedOnce) {
  for (auto ip : {"192.0.2.1", "192.0.2.2", "192.0.2.3"}) add_storage_peer(ip);
  const std::vector<Bytes> data{text_bytes(200000), random_bytes(70000, 1), Bytes{}};
  std::vector<std::string> inboxes;
  state_->session_key().clear();
  for (size_t i = 0; i < data.size(); ++i) inboxes.push_back(queue(data[i], "q" + std::to_string(i)));

  sync();
  EXPECT_EQ(count_of("Inbox: 3 file(s) pending distribution"), 1u);
  EXPECT_EQ(count_of("— will retry"), 3u);
  EXPECT_EQ(queued().size(), 3u);
  for (const auto& p : inboxes) EXPECT_TRUE(fs::exists(p));

  core::Key key{};
  key.fill(7);
  state_->session_key().set(key);
  sync();
  EXPECT_EQ(count_of("Inbox: distributed '"), 3u);
  EXPECT_TRUE(queued().empty());
  for (const auto& p : inboxes) EXPECT_FALSE(fs::exists(p));
  for (size_t i = 0; i < data.size(); ++i) EXPECT_EQ(pull("q" + std::to_string(i)), data[i]);

  // Nothing queued: no inbox line at all.
  sync();
  EXPECT_EQ(count_of("pending distribution"), 2u);
  EXPECT_EQ(count_of("Sync: pass complete"), 3u);
}

// Queued files are uploaded and recorded in batches: a file that fails
// (its inbox file is gone) stays queued with its warning, and every other
// file of its batch and of the next one is distributed and readable.
TEST_F(SyncPass, AFailingFileOfABatchLeavesTheOthersDistributed) {
  add_storage_peer("192.0.2.1");
  constexpr size_t kFiles = 70;  // more than one batch
  std::vector<Bytes> data;
  std::vector<std::string> inboxes;
  for (size_t i = 0; i < kFiles; ++i) {
    data.push_back(random_bytes(100 + i, static_cast<uint32_t>(i)));
    inboxes.push_back(queue(data[i], "f" + std::to_string(i)));
  }
  fs::remove(inboxes[5]);

  sync();
  EXPECT_EQ(count_of("Inbox: 70 file(s) pending distribution"), 1u);
  EXPECT_EQ(count_of("Inbox: distributed '"), kFiles - 1);
  // The step that failed, with its cause on the same line.
  EXPECT_EQ(count_of("Inbox: failed to distribute 'f5': Reading " + inboxes[5] + ": "), 1u);
  EXPECT_EQ(queued(), (std::vector<std::pair<std::string, std::string>>{{"f5", inboxes[5]}}));
  for (size_t i : {size_t{0}, size_t{6}, size_t{63}, size_t{64}, kFiles - 1}) {
    EXPECT_FALSE(fs::exists(inboxes[i])) << i;
    EXPECT_EQ(pull("f" + std::to_string(i)), data[i]) << i;
  }
}

// A node whose shard store refuses writes as a full disk does.
struct FullDiskHolder {
  core::env::FaultInjectionEnv fault_env{morvane::testing::real_env()};
};
class FullDiskSync : private FullDiskHolder, public SyncNode {
 protected:
  FullDiskSync() : SyncNode(64 * 1024, 2, 1, fault_env) {}
  using FullDiskHolder::fault_env;
  std::string queue(const Bytes& data, const std::string& vpath) {
    const auto dir = layout().inbox_dir();
    fs::create_directories(dir);
    const auto inbox = (dir / (vpath + ".inbox")).string();
    std::ofstream(inbox, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    run(state_->databases().with_manifest([vpath, size = data.size(), inbox](core::Manifest& m) {
      m.queue_inbox_file(vpath, static_cast<int64_t>(size), inbox);
      return 0;
    }));
    return inbox;
  }
  core::api::NodeStatus status() {
    const auto r = run(handle_status(routes_deps(state_)));
    return core::api::from_json<core::api::NodeStatus>(nlohmann::json::parse(r.body));
  }
};

// Queued files stuck for a full disk are told with their cause in the log
// line and in the status, whatever the disk's figures say; once one pass
// stores them, the status says nothing more of it.
TEST_F(FullDiskSync, QueuedFilesStuckForSpaceAreToldWithTheirCause) {
  queue(text_bytes(3000), "ff1.bin");
  for (int n = 1; n <= 16; ++n) fault_env.fail_nth(core::env::FaultInjectionEnv::Op::Write, n, ENOSPC);
  sync();
  fault_env.clear_faults();
  auto s = status();
  EXPECT_EQ(s.staging_files, 1u);
  ASSERT_TRUE(s.staging_blocked);
  // The step that failed and, on the same line, the cause beneath it.
  const std::string cause = *s.staging_blocked;
  EXPECT_TRUE(cause.starts_with("Local shard store: ")) << cause;
  EXPECT_TRUE(cause.ends_with("No space left on device")) << cause;
  EXPECT_EQ(count_of("Inbox: failed to distribute 'ff1.bin': " + cause + " — will retry"), 1u) << logs();

  sync();
  s = status();
  EXPECT_EQ(s.staging_files, 0u);
  EXPECT_FALSE(s.staging_blocked);
  EXPECT_EQ(pull("ff1.bin"), text_bytes(3000));
}

// A file queued again or removed after the pass listed it and before its
// upload read it is a routine race, told without a failure line; the newer
// version is distributed by the next pass.
TEST_F(SyncPass, AFileReplacedOrRemovedBeforeItsUploadIsNoFailure) {
  auto& a = add_storage_peer("192.0.2.1");
  constexpr size_t kFiles = 70;  // the last ones in a later batch than the first store
  std::vector<std::string> inboxes;
  for (size_t i = 0; i < kFiles; ++i)
    inboxes.push_back(queue(random_bytes(100 + i, static_cast<uint32_t>(i)), "f" + std::to_string(i)));
  const Bytes newer = random_bytes(500, 99);
  std::string newer_inbox;
  a.on_first_store = [&] {
    // As the queue and delete routes do it, on another connection.
    newer_inbox = inbox_file(newer);
    auto m = core::open_manifest(layout().manifest_db_path(), std::string_view(std::string(64, 'a')));
    m.queue_inbox_file("f69", static_cast<int64_t>(newer.size()), newer_inbox);
    fs::remove(inboxes[69]);
    m.delete_file("f68");
    fs::remove(inboxes[68]);
  };
  sync();
  EXPECT_EQ(count_of("Inbox: failed to distribute"), 0u);
  EXPECT_EQ(count_of("Inbox: 'f69' was queued again or removed before its upload"), 1u);
  EXPECT_EQ(count_of("Inbox: 'f68' was queued again or removed before its upload"), 1u);
  EXPECT_EQ(queued(), (std::vector<std::pair<std::string, std::string>>{{"f69", newer_inbox}}));
  sync();
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(pull("f69"), newer);
}

// A shard a batch of queued files sent stays out of any prune of its holder
// until its file's row names it: whenever the peer takes a shard, every one
// it took before is recorded there or still listed as on its way. The next
// batch is placed while the last one is recorded, so this is looked at
// between the two too.
TEST_F(SyncPass, ABatchsShardsStayOutOfPrunesUntilTheirRowsAreWritten) {
  auto& a = add_storage_peer("192.0.2.1");
  const std::string addr = a.fake->addr();
  constexpr size_t kFiles = 200;  // several batches
  for (size_t i = 0; i < kFiles; ++i) queue(random_bytes(100 + i, static_cast<uint32_t>(i)), "f" + std::to_string(i));
  auto& ledger = state_->pipeline.get().placements();
  auto m = core::open_manifest(layout().manifest_db_path(), std::string_view(std::string(64, 'a')));
  size_t looks = 0;
  std::set<std::string> unguarded;
  a.on_store = [&] {
    const auto listed = ledger.begin_prune(addr);
    ledger.end_prune(addr);
    std::set<std::string> guarded(listed.begin(), listed.end());
    for (auto& [id, holder] : m.list_remote_shards()) {
      if (holder == addr) guarded.insert(id);
    }
    for (const auto& [id, bytes] : a.shards) {
      if (!guarded.contains(id)) unguarded.insert(id);
    }
    ++looks;
  };
  sync();
  a.on_store = nullptr;
  EXPECT_GE(looks, kFiles);
  EXPECT_EQ(unguarded.size(), 0u) << "first: " << (unguarded.empty() ? "" : *unguarded.begin());
  EXPECT_EQ(count_of("Inbox: distributed '"), kFiles);
}

// The pass reads the local part of many small files' checks ahead, a batch
// at a time: what it finds there is each file's own. A lost shard kept
// here is mended for its own file alone; a cached chunk that does not match
// its id and a missing one, in two batches, are passed over (the cache is
// the reads' to fill); every file stays whole, and the next pass finds
// nothing to do.
TEST_F(SyncPass, ChecksReadAheadMendEachSmallFileAlone) {
  constexpr size_t kFiles = 70;  // more than one batch of records
  std::vector<Bytes> data;
  for (size_t i = 0; i < kFiles; ++i) {
    data.push_back(random_bytes(100 + i, static_cast<uint32_t>(i + 50)));
    push(data[i], "f" + std::to_string(i));
  }
  auto& store = state_->pipeline.get().store();
  const auto lost = record("f3").shards.at(1);
  ASSERT_EQ(lost.peer_id, "local");
  store.delete_shard(lost.fragment_id);
  std::ofstream(layout().local_chunk_path(record("f66").chunks.at(0).chunk_id), std::ios::trunc) << "wrong";
  store.delete_local_chunk(record("f67").chunks.at(0).chunk_id);

  sync();
  EXPECT_EQ(count_of("Sync: error on"), 0u);
  EXPECT_EQ(count_of("Sync: repaired shard " + lost.fragment_id + " for 'f3' (was: local) → now: local"), 1u);
  EXPECT_EQ(count_of("Sync: repaired shard"), 1u);
  EXPECT_EQ(count_of("restored missing local chunk"), 0u);
  EXPECT_FALSE(fs::exists(layout().local_chunk_path(record("f67").chunks.at(0).chunk_id)));
  EXPECT_EQ(count_of("UNRECOVERABLE"), 0u);
  for (size_t i = 0; i < kFiles; ++i) EXPECT_EQ(pull("f" + std::to_string(i)), data[i]) << i;

  sync();
  EXPECT_EQ(count_of("Sync: repaired shard"), 1u);
}

// With more data than the cache holds, passes leave the cache alone: each
// chunk not cached is rebuilt to be checked and dropped, so no cache file
// is written, replaced or evicted by them, and the cache stays within its
// limit.
TEST_F(SyncPass, PassesOverDataLargerThanTheCacheWriteNoCacheFile) {
  for (auto ip : {"192.0.2.1", "192.0.2.2", "192.0.2.3"}) add_storage_peer(ip);
  constexpr uint64_t kCache = 256 << 10;
  state_->store_usage().set_cache_limit(kCache);
  std::vector<Bytes> data;
  for (uint32_t i = 0; i < 8; ++i) {
    data.push_back(random_bytes(100000, 200 + i));  // two chunks each: 800 KB in all
    push(data.back(), "f" + std::to_string(i));
  }
  // Each cache file as it stands: its inode and its last change.
  auto cache_files = [this] {
    std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> out;
    for (const auto& p : cached_chunks()) {
      struct stat st {};
      EXPECT_EQ(::stat(p.c_str(), &st), 0);
      out[p.string()] = {st.st_ino, fs::last_write_time(p)};
    }
    return out;
  };
  const auto before = cache_files();
  ASSERT_FALSE(before.empty());
  ASSERT_LT(before.size(), 16u) << "some chunks are not cached";

  for (int i = 0; i < 2; ++i) sync();
  EXPECT_EQ(count_of("Sync: checked 8 file(s)"), 2u);
  EXPECT_EQ(count_of("Sync: repaired"), 0u);
  EXPECT_EQ(count_of("restored missing local chunk"), 0u);
  EXPECT_EQ(cache_files(), before);
  EXPECT_LE(state_->store_usage().figures().cache_bytes, kCache);
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(pull("f" + std::to_string(i)), data[i]) << i;
}

// A pass checks a budget of shards from where the one before stopped,
// starting over after the last path: no pass asks for more than its budget,
// and a round of ceil(shards / budget) passes asks for every shard.
TEST_F(SyncPass, EachPassChecksItsBudgetAndARoundCoversEveryShard) {
  for (auto ip : {"192.0.2.1", "192.0.2.2", "192.0.2.3"}) add_storage_peer(ip);
  constexpr size_t kFiles = 25;  // 75 shards
  std::set<std::string> all;
  for (size_t i = 0; i < kFiles; ++i) {
    const std::string vpath = "f" + std::to_string(100 + i);
    push(random_bytes(300 + i, static_cast<uint32_t>(i + 90)), vpath);
    for (const auto& row : record(vpath).shards) all.insert(row.fragment_id);
  }
  ASSERT_EQ(all.size(), 3 * kFiles);
  state_->maintenance_state().set_check_budget(30);  // ten files of three shards
  std::map<std::string, size_t> read_up_to;
  // The fragment ids the peers were asked about since the last call.
  auto asked = [&] {
    std::vector<std::string> ids;
    for (auto& [ip, peer] : storage_) {
      const auto& got = peer.fake->received();
      for (size_t i = read_up_to[ip]; i < got.size(); ++i) {
        if (auto* c = std::get_if<core::p2p::Challenge>(&got[i])) ids.push_back(c->challenge.fragment_id);
        if (auto* g = std::get_if<core::p2p::GetShard>(&got[i])) ids.push_back(g->fragment_id);
      }
      read_up_to[ip] = got.size();
    }
    return ids;
  };
  asked();
  std::set<std::string> round;
  for (int pass = 0; pass < 3; ++pass) {
    sync();
    const auto ids = asked();
    EXPECT_EQ(ids.size(), 30u) << "pass " << pass;
    round.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(round, all);
  EXPECT_EQ(count_of("Sync: checked 10 file(s), 30 shard(s): 0 repaired, 0 without an answer"), 3u);
}

TEST_F(SyncPass, AnEmptyManifestIsStillCheckedAndReported) {
  sync();
  EXPECT_EQ(count_of("Sync: starting integrity + rebalance pass"), 1u);
  EXPECT_EQ(count_of("Sync: checking 0 file(s)"), 1u);
  EXPECT_EQ(count_of("Sync: pass complete"), 1u);
}

// A version queued while the older one is being uploaded keeps its row and
// inbox file; the older upload is not recorded and leaves nothing behind,
// and the next pass distributes the newer version.
TEST_F(SyncPass, AVersionQueuedDuringItsUploadStands) {
  auto& a = add_storage_peer("192.0.2.1");
  add_storage_peer("192.0.2.2");
  add_storage_peer("192.0.2.3");
  const Bytes v1 = text_bytes(150000), v2 = random_bytes(90000, 3);
  const auto inbox1 = queue(v1, "doc");
  const auto inbox2 = inbox_file(v2);
  a.on_first_store = [&] {
    // Another connection, as the queue route's would be.
    auto m = core::open_manifest(layout().manifest_db_path(),
                                 std::string_view(std::string(64, 'a')));
    m.queue_inbox_file("doc", static_cast<int64_t>(v2.size()), inbox2);
  };
  peers_hold_manifest();
  sync();
  EXPECT_EQ(queued(), (std::vector<std::pair<std::string, std::string>>{{"doc", inbox2}}));
  EXPECT_FALSE(fs::exists(inbox1));
  EXPECT_TRUE(fs::exists(inbox2));
  EXPECT_EQ(count_of("Inbox: 'doc' was queued again during its upload"), 1u);
  EXPECT_EQ(count_of("Inbox: distributed"), 0u);
  EXPECT_TRUE(cached_chunks().empty());
  // The unrecorded upload's shards were pruned from the peers.
  for (const auto& [ip, p] : storage_) EXPECT_TRUE(p.shards.empty()) << ip;

  sync();
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(pull("doc"), v2);
  drop_cache();
  EXPECT_EQ(pull("doc"), v2);
}

// A queued file follows a rename of itself or of its folder made while a
// pass uploads it, and a removal then keeps it removed: the pass records
// nothing under the old path (no old folder comes back), the staging file
// stays for the row under its new name (and serves it meanwhile), and the
// next pass distributes it there.
TEST_F(SyncPass, AQueuedFileFollowsARenameOrRemovalDuringItsUpload) {
  auto& a = add_storage_peer("192.0.2.1");
  add_storage_peer("192.0.2.2");
  add_storage_peer("192.0.2.3");
  struct Case {
    std::string name;
    std::function<void(core::Manifest&, const std::string& dir)> change;
    std::string now;  // the file's path afterwards; empty: removed
    std::string folder;  // the folder the root lists afterwards
  };
  const Case cases[] = {
      {"file renamed", [](core::Manifest& m, const std::string& d) { m.rename_file(d + "/f", d + "/g"); },
       "d0/g", "d0"},
      {"folder renamed", [](core::Manifest& m, const std::string& d) { m.rename_file(d, "e1"); }, "e1/f",
       "e1"},
      {"removed", [](core::Manifest& m, const std::string& d) { m.delete_file(d + "/f"); }, "", "d2"},
  };
  auto paths = [&] {
    auto job = [](core::Manifest& m) { return m.list_file_paths(); };
    return run(state_->databases().with_manifest(std::move(job)));
  };
  auto root = [&] {
    std::vector<std::string> out;
    auto job = [](core::Manifest& m) { return m.list_dir(""); };
    for (const auto& e : run(state_->databases().with_manifest(std::move(job)))) out.push_back(e.virtual_path);
    return out;
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string dir = "d" + std::to_string(i);
    auto mkdir = [dir](core::Manifest& m) {
      m.create_dir_entry(dir);
      return 0;
    };
    run(state_->databases().with_manifest(std::move(mkdir)));
    const Bytes data = random_bytes(90000, static_cast<uint32_t>(20 + i));
    const auto inbox = queue(data, dir + "/f");
    a.on_first_store = [&] {
      // Another connection, as the rename or delete route's would be.
      auto m = core::open_manifest(layout().manifest_db_path(), std::string_view(std::string(64, 'a')));
      c.change(m, dir);
    };
    sync();
    EXPECT_FALSE(static_cast<bool>(a.on_first_store)) << c.name;
    const auto after = paths();
    EXPECT_EQ(std::count(after.begin(), after.end(), dir + "/f"), 0) << c.name;
    const auto listed = root();
    EXPECT_EQ(std::count(listed.begin(), listed.end(), c.folder), 1) << c.name;
    if (c.folder != dir) { EXPECT_EQ(std::count(listed.begin(), listed.end(), dir), 0) << c.name; }
    if (c.now.empty()) {
      EXPECT_FALSE(fs::exists(inbox)) << c.name;
      EXPECT_TRUE(queued().empty()) << c.name;
      continue;
    }
    EXPECT_EQ(queued(), (std::vector<std::pair<std::string, std::string>>{{c.now, inbox}})) << c.name;
    EXPECT_EQ(pull(c.now), data) << c.name;
    sync();
    EXPECT_TRUE(queued().empty()) << c.name;
    EXPECT_FALSE(fs::exists(inbox)) << c.name;
    drop_cache();
    EXPECT_EQ(pull(c.now), data) << c.name;
    const auto last = paths();
    EXPECT_EQ(std::count(last.begin(), last.end(), dir + "/f"), 0) << c.name;
  }
}

// Staging files no row names (a version replaced before its upload, a queue
// request cut short by a stopped daemon) are swept by the pass; one a queue
// request is still placing, before its row is written, is not.
TEST_F(SyncPass, StagingFilesNoRowNamesAreSweptButNotOneBeingPlaced) {
  state_->session_key().clear();  // what is queued stays queued
  const auto kept = queue(text_bytes(10), "q");
  const auto stray = inbox_file(text_bytes(20));
  const auto placing = inbox_file(text_bytes(30));
  std::optional<pipeline::StagingPlacements::Hold> hold;
  hold.emplace(state_->pipeline.get().staging().hold(fs::path(placing).filename().string()));
  sync();
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(stray));
  EXPECT_TRUE(fs::exists(placing));
  EXPECT_EQ(count_of("Inbox: removed 1 staging file(s) no entry names"), 1u);

  hold.reset();
  sync();
  EXPECT_FALSE(fs::exists(placing));
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_EQ(pull("q"), text_bytes(10));

  // At start-up, before any request, every file no row names goes.
  const auto left = inbox_file(text_bytes(40));
  auto m = core::open_manifest(layout().manifest_db_path(), std::string_view(std::string(64, 'a')));
  EXPECT_EQ(pipeline::remove_unreferenced_staging(morvane::testing::real_env(), layout().inbox_dir(), m), 1u);
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(kept));
}

// A direct upload that ends after the same path was queued is not recorded:
// the queued version, acknowledged later, stands and is distributed next;
// the upload's cached chunks are dropped and its shards pruned from the peers.
TEST_F(SyncPass, ADirectPushEndingAfterAQueueLeavesTheQueuedVersion) {
  auto& a = add_storage_peer("192.0.2.1");
  add_storage_peer("192.0.2.2");
  add_storage_peer("192.0.2.3");
  const Bytes v1 = text_bytes(150000), v2 = random_bytes(90000, 4);
  const auto inbox2 = inbox_file(v2);
  a.on_first_store = [&] {
    // Another connection, as the queue route's would be.
    auto m = core::open_manifest(layout().manifest_db_path(),
                                 std::string_view(std::string(64, 'a')));
    m.queue_inbox_file("doc", static_cast<int64_t>(v2.size()), inbox2);
  };
  const auto src = transfer_file(v1);
  api::Response r;
  try {
    r = run(handle_push(routes_deps(state_), core::api::PushRequest{src, "doc"}));
  } catch (const api::ApiFailure& f) {
    r = api::Response::failure(f);
  }
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "doc changed during the upload; the newer entry stands");
  EXPECT_EQ(queued(), (std::vector<std::pair<std::string, std::string>>{{"doc", inbox2}}));
  EXPECT_EQ(pull("doc"), v2);
  EXPECT_TRUE(cached_chunks().empty());

  peers_hold_manifest();
  sync();
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(pull("doc"), v2);
  // Only the distributed version's shards are left on the peers.
  std::set<std::string> kept;
  for (const auto& s : record("doc").shards) kept.insert(s.fragment_id);
  for (const auto& [ip, p] : storage_) {
    for (const auto& [id, bytes] : p.shards) EXPECT_TRUE(kept.contains(id)) << ip << " " << id;
  }
}

// Requests at once are served by at most two passes, never overlapping, and
// each is answered "ok" once a pass that started after it has ended.
TEST_F(SyncPass, ManyRequestsAtOnceSharePassesThatNeverOverlap) {
  add_storage_peer("192.0.2.1");
  add_storage_peer("192.0.2.2");
  push(text_bytes(100000), "f");
  std::vector<api::Response> answers(8);
  auto many = [&]() -> awaitable<void> {
    auto one = [&](size_t i) -> awaitable<void> {
      answers[i] = co_await handle_sync(maintenance_deps(state_));
    };
    co_await pipeline::detail::for_each_concurrent(answers.size(), answers.size(), one);
  };
  run(many());
  for (const auto& a : answers) {
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, R"({"status":"ok"})");
    EXPECT_EQ(a.content_type, "application/json");
  }
  const size_t passes = count_of("Sync: starting integrity");
  EXPECT_GE(passes, 1u);
  EXPECT_LE(passes, 2u);
  const std::regex marks("Sync: (starting integrity|pass complete)");
  std::string order;
  const std::string all = logs();
  for (std::sregex_iterator it(all.begin(), all.end(), marks), end; it != end; ++it) {
    order += (*it)[1] == "pass complete" ? 'E' : 'S';
  }
  EXPECT_EQ(order, passes == 1 ? "SE" : "SESE");

  // A pass outlasting the wait is reported as running and still ends.
  const auto running =
      run(handle_sync(maintenance_deps(state_), std::chrono::steady_clock::duration::zero()));
  EXPECT_EQ(running.status, 202);
  EXPECT_EQ(running.body, R"({"status":"running"})");
  const auto next = run(handle_sync(maintenance_deps(state_)));
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(count_of("Sync: pass complete"), passes + 2);
}

}  // namespace
}  // namespace morvane::daemon::maintenance
