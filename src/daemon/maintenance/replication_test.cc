#include "daemon/maintenance/replication.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>
#include <iostream>
#include <regex>

#include "core/crypto/crypto.h"
#include "core/db/manifest_snapshot.h"
#include "core/db/snapshot_blocks.h"
#include "core/db/snapshot_handover.h"
#include "core/keys/base64url.h"
#include "core/env/fault_env.h"
#include "core/protocol/checks.h"
#include "daemon/maintenance/prune.h"
#include "daemon/maintenance/shard_location.h"
#include "daemon/maintenance/reclaim.h"
#include "daemon/maintenance/store_sweep.h"
#include "daemon/maintenance/sim_nodes_test_util.h"
#include "daemon/p2p/requests.h"
#include "daemon/p2p/snapshot_store.h"
#include "daemon/p2p/store_space.h"
#include "core/size_text.h"
#include "testing/io_counting_env.h"
#include "testing/temp_root.h"

namespace morvane::daemon::maintenance {
namespace {

namespace fs = std::filesystem;
namespace msg = core::p2p;
using namespace std::chrono_literals;

class ReplicationTest : public testing::SimNodesTest {
 protected:
  ReplicationTest()
      : owner(add_bulk_node("192.0.2.1", std::string(64, 'a'))),
        keeper(add_bulk_node("192.0.2.2", std::string(64, 'b'))) {
    lists(keeper, owner);
    lists(owner, keeper);
    session_key.fill(0x42);
  }

  // Snapshots of several MiB cross the simulated links of a sanitized build:
  // bounds for a slow machine, not for a fast one.
  testing::SimNode& add_bulk_node(const std::string& ip, const std::string& id) {
    timings_.reply_base = 30s;
    timings_.per_mib = 5s;
    return add_node(ip, id);
  }

  void add_files(int n, const std::string& prefix) {
    for (int i = 0; i < n; ++i) {
      owner.manifest->insert_file(
          core::FileRecord{prefix + std::to_string(i), 1, std::string(64, '0'), 1, std::nullopt, {}, {}});
    }
  }
  // The manifest a recovery from the sealed copy `kept` would install.
  core::Manifest recover_from(const core::Bytes& kept) {
    const auto plain = core::open_manifest_snapshot(kept, session_key);
    const auto file = owner.node->dir() / "recovered.db";
    morvane::testing::real_env().write_new_file(file, std::string(plain.begin(), plain.end()), 0600);
    return core::open_manifest(file, std::string_view(kManifestKey));
  }
  std::optional<core::Bytes> kept_snapshot() {
    try {
      return keeper.store().load_manifest_snapshot(owner.peer_id);
    } catch (const core::StoreError&) {
      return std::nullopt;
    }
  }

  // What a peer keeps for the owner, fetched in parts as the recovery does.
  core::Bytes fetch_parts(testing::SimNode& from, const std::string& addr) {
    core::Bytes out;
    for (;;) {
      const core::P2pMessage ask{msg::FetchManifestPart{from.peer_id, out.size()}};
      auto reply = run(p2p::exchange_direct(from.state->network.get(), addr, ask, 1s));
      EXPECT_TRUE(reply.ok()) << reply.failure;
      if (!reply.ok()) return out;
      auto* part = std::get_if<msg::ManifestPart>(&*reply.value);
      EXPECT_NE(part, nullptr);
      if (part == nullptr) return out;
      auto bytes = core::base64url_decode(part->data);
      out.insert(out.end(), bytes->begin(), bytes->end());
      if (out.size() >= part->total_size) {
        EXPECT_EQ(core::blake3_hex(out), part->digest);
        return out;
      }
    }
  }

  // The machine is lost: its manifest comes back from `snapshot` as the
  // recovery writes it while the daemon is down, and the daemon opens it.
  void recover_owner(const core::Bytes& snapshot) { recover_manifest(owner, snapshot, session_key); }
  // Gives detached tasks (a prune's requests) time to do their work.
  void let_tasks_run() {
    run([]() -> awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
      co_await t.async_wait(asio::use_awaitable);
    }());
  }

  // The generation of the snapshot `holder` keeps for `owner_node`, as the
  // node asks it after a restore.
  uint64_t held_generation(testing::SimNode& owner_node, testing::SimNode& holder) {
    const core::P2pMessage ask{msg::FetchManifestPart{owner_node.peer_id, UINT64_MAX}};
    auto reply = run(p2p::exchange_direct(owner_node.state->network.get(), holder.addr, ask, 1s));
    EXPECT_TRUE(reply.ok()) << reply.failure;
    if (!reply.ok()) return 0;
    auto* part = std::get_if<msg::ManifestPart>(&*reply.value);
    return part ? part->generation : 0;
  }

  testing::SimNode& owner;
  testing::SimNode& keeper;
  core::Key session_key{};
};

// The daemon's services with what it keeps in memory about replication
// started anew, as after a restart of the daemon.
Deps restarted(const Deps& d, ManifestReplicationTracker& fresh) {
  return Deps{d.peer_id,      d.p2p_port,          d.env,         d.layout,   d.store,
              d.databases,    d.config,            d.peers,       d.session_keys, d.hosted_space,
              d.sync_notify,  d.sync_passes,       fresh,         d.manifest_key, d.maintenance_state,
              d.network,      d.pipeline,          d.runtime,     d.owner};
}

// What the owner's recovery does: fetch the snapshot back from the peer,
// open it with the session key and the database with the manifest key.
TEST_F(ReplicationTest, AReplicatedManifestIsRecoveredFromThePeer) {
  add_files(3, "f");
  run(replicate_manifest(maintenance_deps(owner.state)));
  EXPECT_TRUE(logs_.has("[manifest] session key not set — skipping replication until mount"));
  EXPECT_FALSE(kept_snapshot());

  owner.state->session_key().set(session_key);
  owner.state->replication().set_timings({0s, 0s, 0s});
  run(replicate_manifest(maintenance_deps(owner.state)));
  EXPECT_TRUE(logs_.has("[manifest] snapshot pushed to " + keeper.addr));
  const auto first = kept_snapshot();
  ASSERT_TRUE(first);
  // What the peer's copy names, for the recovery report.
  const auto named = owner.state->replication().reached_files_upto();
  ASSERT_TRUE(named);

  // Committed (still in the journal) just before the next run: in the copy.
  add_files(1, "late");
  run(replicate_manifest(maintenance_deps(owner.state)));
  EXPECT_EQ(owner.state->replication().reached_files_upto(), *named + 1);
  const core::P2pMessage fetch{msg::FetchManifest{owner.peer_id}};
  auto reply = run(p2p::exchange_direct(owner.state->network.get(), keeper.addr, fetch, 1s));
  ASSERT_TRUE(reply.ok()) << reply.failure;
  auto* snapshot = std::get_if<msg::ManifestSnapshot>(&*reply.value);
  ASSERT_NE(snapshot, nullptr);
  // A fresh nonce each run: the trailer that binds the snapshot's blocks.
  const auto trailer_nonce = [](const core::Bytes& b) {
    const auto at = b.end() - static_cast<std::ptrdiff_t>(core::kBlockSnapshotTrailer);
    return core::Bytes(at, at + 12);
  };
  EXPECT_NE(trailer_nonce(snapshot->snapshot), trailer_nonce(*first));

  auto recovered = recover_from(snapshot->snapshot);
  EXPECT_EQ(recovered.list_file_paths(), (std::vector<std::string>{"f0", "f1", "f2", "late0"}));
  core::Key wrong{};
  EXPECT_THROW(core::open_manifest_snapshot(snapshot->snapshot, wrong), core::CryptoError);
}

TEST_F(ReplicationTest, APeerThatRefusesDoesNotStopTheOthers) {
  auto& stranger = add_node("192.0.2.3", std::string(64, 'c'));  // does not list the owner
  owner.state->peers().restore({stranger.addr, "192.0.2.9:7474", keeper.addr}, {});
  owner.state->session_key().set(session_key);
  run(replicate_manifest(maintenance_deps(owner.state)));
  EXPECT_TRUE(logs_.has("[manifest] push to " + stranger.addr + " failed: Unauthorized"));
  EXPECT_TRUE(logs_.has("[manifest] push to 192.0.2.9:7474 failed: "));
  EXPECT_TRUE(logs_.has("[manifest] snapshot pushed to " + keeper.addr));
}

// A peer that contributes no space keeps no snapshot: the owner logs its
// answer and its status names the peer with it until a push succeeds.
TEST_F(ReplicationTest, APeerWithoutRoomRefusesTheSnapshotAndTheOwnerShowsWhy) {
  keeper.quota->set_contributed_bytes(0);
  keeper.state->hosted_space().forget();
  owner.state->session_key().set(session_key);
  run(replicate_manifest(maintenance_deps(owner.state)));
  EXPECT_TRUE(logs_.has("[manifest] push to " + keeper.addr + " failed: No space: 0 B / 0 B used — 0 B available, "))
      << logs_.text();
  EXPECT_FALSE(kept_snapshot());
  const auto misses = owner.state->replication().failures(owner.state->peers().list());
  ASSERT_EQ(misses.size(), 1u);
  EXPECT_EQ(misses[0].first, keeper.addr);
  EXPECT_TRUE(misses[0].second.starts_with("No space: ")) << misses[0].second;
}

// A peer whose contributed space is full still takes the owner's next copy
// where it takes no more room than the copy it holds; one that grows past
// its room is refused with what the growth asks, not the whole copy's size,
// and the owner names the peer with those figures until it is taken.
TEST_F(ReplicationTest, AFullPeerTakesAChangeThatFitsWhatItHoldsForTheOwner) {
  owner.state->session_key().set(session_key);
  owner.state->replication().set_timings({0s, 0s, 0s});
  add_files(40, "f");
  run(replicate_manifest(maintenance_deps(owner.state)));
  const auto first = owner.state->replication().built();
  ASSERT_TRUE(first && kept_snapshot());
  const uint64_t hosted =
      run(p2p::measure_store_space(keeper.state->databases(), keeper.store(), keeper.state->blocking())).hosted;
  keeper.quota->set_contributed_bytes(hosted + 500);
  keeper.state->hosted_space().forget();

  // A change that does not grow the copy.
  owner.manifest->execute_batch("UPDATE files SET upload_date = 2 WHERE virtual_path = 'f3';");
  run(replicate_manifest(maintenance_deps(owner.state)));
  ASSERT_EQ(owner.state->replication().built()->size, first->size);
  EXPECT_EQ(logs_.count("[manifest] snapshot pushed to " + keeper.addr), 2u) << logs_.text();
  EXPECT_TRUE(owner.state->replication().failures(owner.state->peers().list()).empty());

  // One that grows it by more than the room left.
  add_files(300, "grown" + std::string(100, 'x'));
  run(replicate_manifest(maintenance_deps(owner.state)));
  const uint64_t grown = owner.state->replication().built()->size;
  ASSERT_GT(grown, first->size + 500);
  const auto misses = owner.state->replication().failures(owner.state->peers().list());
  ASSERT_EQ(misses.size(), 1u);
  EXPECT_TRUE(misses[0].second.starts_with(p2p::kNoSpace)) << misses[0].second;
  EXPECT_TRUE(misses[0].second.ends_with(core::format_byte_size(grown - first->size) + " asked")) << misses[0].second;
  EXPECT_TRUE(owner.state->replication().state(owner.state->peers().list(), 0).pending);
}

TEST_F(ReplicationTest, AManifestLargerThanAFrameTravelsInPartsAndComesBack) {
  owner.state->session_key().set(session_key);
  // About 5 MB of file rows: two parts.
  owner.manifest->execute_batch(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) "
      "INSERT INTO files (virtual_path, real_size, blake3_hash, upload_date) "
      "SELECT 'big' || i || hex(randomblob(2000)), 1, '', 1 FROM n;");
  run(replicate_manifest(maintenance_deps(owner.state)));
  EXPECT_TRUE(logs_.has("[manifest] snapshot pushed to " + keeper.addr)) << logs_.text();
  const auto kept = kept_snapshot();
  ASSERT_TRUE(kept);
  EXPECT_GT(kept->size(), p2p::kManifestPartBytes);
  EXPECT_EQ(fetch_parts(owner, keeper.addr), *kept);

  auto recovered = recover_from(*kept);
  EXPECT_EQ(recovered.list_file_paths().size(), 1200u);
  const auto info = core::read_snapshot_info(recovered.connection());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->generation, 1u);
}

// Each change goes to a peer once; an unchanged manifest is not sent again,
// a change within the interval waits for it, and a failed peer waits its
// back-off.
TEST_F(ReplicationTest, OnlyChangesAreSentAtMostOncePerIntervalWithBackOff) {
  owner.state->session_key().set(session_key);
  owner.state->replication().set_timings({0s, 1h, 1h});
  const std::string pushed = "[manifest] snapshot pushed to " + keeper.addr;
  run(replicate_manifest(maintenance_deps(owner.state)));
  run(replicate_manifest(maintenance_deps(owner.state)));
  EXPECT_EQ(logs_.count(pushed), 1u);
  EXPECT_EQ(reach(owner).peers_reached, 1u);
  EXPECT_FALSE(reach(owner).pending);
  add_files(1, "g");
  EXPECT_TRUE(reach(owner).pending) << "a change is pending from the moment it is made";
  run(replicate_manifest(maintenance_deps(owner.state)));
  EXPECT_EQ(logs_.count(pushed), 2u);
  EXPECT_FALSE(reach(owner).pending);

  // A change the per-peer interval holds back stays pending meanwhile.
  owner.state->replication().set_timings({1h, 1h, 1h});
  add_files(1, "h");
  run(replicate_manifest(maintenance_deps(owner.state)));
  EXPECT_EQ(logs_.count(pushed), 2u);
  EXPECT_TRUE(reach(owner).pending);
  EXPECT_EQ(reach(owner).peers_reached, 1u);

  owner.state->replication().set_timings({0s, 1h, 1h});
  owner.state->peers().restore({"192.0.2.9:7474", keeper.addr}, {});
  run(replicate_manifest(maintenance_deps(owner.state)));
  run(replicate_manifest(maintenance_deps(owner.state)));
  EXPECT_EQ(logs_.count("[manifest] push to 192.0.2.9:7474 failed: "), 1u);
  EXPECT_EQ(logs_.count(pushed), 3u);
  const auto s = reach(owner);
  EXPECT_EQ(s.peers_reached, 1u);
  EXPECT_EQ(s.peers_total, 2u);
  EXPECT_TRUE(s.pending);
}

// A file still queued in the owner's inbox is readable only on this machine:
// the snapshot leaves it out and says how many it left. One queued over a
// stored file ships the stored version, which stays the owner's to give back.
TEST_F(ReplicationTest, QueuedFilesAreLeftOutOfTheSnapshot) {
  owner.state->session_key().set(session_key);
  add_files(2, "stored");
  owner.manifest->queue_inbox_file("queued", 5, "/var/lib/morvane/inbox/q1");
  owner.manifest->queue_inbox_file("stored1", 5, "/var/lib/morvane/inbox/q2");
  run(replicate_manifest(maintenance_deps(owner.state)));
  EXPECT_TRUE(logs_.has("[manifest] snapshot leaves out 2 queued file(s)"));
  EXPECT_TRUE(logs_.has("[manifest] snapshot names the version before of 1 file(s)"));
  const auto kept = kept_snapshot();
  ASSERT_TRUE(kept);
  auto recovered = recover_from(*kept);
  EXPECT_EQ(recovered.list_file_paths(), (std::vector<std::string>{"stored0", "stored1"}));
  EXPECT_EQ(recovered.get_file("stored1").blake3_hash, std::string(64, '0'));
  // The owner's own manifest still has them queued.
  EXPECT_TRUE(owner.manifest->queued_inbox("queued"));
  EXPECT_TRUE(owner.manifest->queued_inbox("stored1"));
}

// The copy's files (the copy and its journals) through `faulty`, the rest
// (the sealed snapshot, rewritten where it lies) through `real`: a disk that
// is full for whatever grows, while the sealing overwrites blocks in place.
class CopyFaultsEnv final : public core::env::Env {
 public:
  CopyFaultsEnv(core::env::Env& faulty, core::env::Env& real) : faulty_(faulty), real_(real) {}
  std::unique_ptr<core::env::File> open(const fs::path& p, const core::env::OpenOptions& o) override {
    return pick(p).open(p, o);
  }
  void rename(const fs::path& a, const fs::path& b) override { pick(a).rename(a, b); }
  bool remove(const fs::path& p) override { return pick(p).remove(p); }
  bool create_dir(const fs::path& p, mode_t m) override { return real_.create_dir(p, m); }
  void sync_dir(const fs::path& d) override { real_.sync_dir(d); }
  std::unique_ptr<core::env::SyncGroup> begin_sync_group(const fs::path& w) override {
    return real_.begin_sync_group(w);
  }
  std::vector<std::string> list_dir(const fs::path& d) override { return real_.list_dir(d); }
  std::optional<core::env::FileInfo> stat(const fs::path& p, bool follow) override { return pick(p).stat(p, follow); }
  void chmod(const fs::path& p, mode_t m) override { pick(p).chmod(p, m); }
  void random_bytes(std::span<uint8_t> out) override { real_.random_bytes(out); }
  std::chrono::system_clock::time_point now() override { return real_.now(); }
  pid_t spawn(const core::env::SpawnOptions& o) override { return real_.spawn(o); }

 private:
  core::env::Env& pick(const fs::path& p) {
    const std::string name = p.filename().string();
    return name.ends_with(".db") || name.find(".db-") != std::string::npos ? faulty_ : real_;
  }
  core::env::Env& faulty_;
  core::env::Env& real_;
};

// The disk fills while the cut of the copy is written, at each write in turn
// (between the commit and whatever puts it in the file): the cut fails, or
// what is sealed is the cut, which names no queued file; never the copy
// before it, nor a damaged one.
TEST(SnapshotCutTest, ADiskThatFillsDuringTheCutSealsTheCutOrNothing) {
  morvane::testing::TempDir dir;
  const std::string manifest_key(64, 'k');
  core::Key key{};
  key.fill(0x42);
  const fs::path db = dir.path() / "manifest.db";
  {
    auto m = core::open_manifest(db, std::string_view(manifest_key));
    for (int i = 0; i < 3; ++i)
      m.insert_file(core::FileRecord{"s" + std::to_string(i), 1, std::string(64, '0'), 1, std::nullopt, {}, {}});
    for (int i = 0; i < 60; ++i)
      m.queue_inbox_file("q" + std::to_string(i) + std::string(100, 'x'), 5, "/inbox/q" + std::to_string(i));
    m.execute_batch("PRAGMA wal_checkpoint(TRUNCATE);");
    m.close();
  }
  int refused = 0;
  for (int n = 1;; ++n) {
    const fs::path at = dir.path() / std::to_string(n);
    fs::create_directory(at);
    const fs::path sealed = at / "manifest.snapshot";
    fs::copy_file(db, fs::path(sealed.string() + ".db"));
    core::env::FaultInjectionEnv env(morvane::testing::real_env());
    for (int k = n; k < n + 5000; ++k) env.fail_nth(core::env::FaultInjectionEnv::Op::Write, k, ENOSPC);
    CopyFaultsEnv copy_full(env, morvane::testing::real_env());
    bool sealed_ok = false;
    try {
      cut_and_seal(copy_full, sealed, manifest_key, key, true, {});
      sealed_ok = true;
    } catch (const std::exception&) {
      ++refused;
    }
    const bool reached = env.calls(core::env::FaultInjectionEnv::Op::Write) >= n;
    ASSERT_TRUE(sealed_ok || reached) << "the cut failed without a full disk";
    // A sealing cut short may leave its file (it is not sent): whatever
    // opens is the cut.
    const fs::path plain = at / "plain.db";
    try {
      core::open_block_snapshot_file(morvane::testing::real_env(), sealed, plain, key);
    } catch (const std::exception&) {
      EXPECT_FALSE(sealed_ok) << "failing write " << n;
      continue;
    }
    auto opened = core::open_manifest(plain, std::string_view(manifest_key));
    EXPECT_EQ(opened.list_file_paths(), (std::vector<std::string>{"s0", "s1", "s2"})) << "failing write " << n;
    if (!reached) break;  // no write failed: every one was tried
  }
  EXPECT_GT(refused, 0);
}

// After a small change a snapshot reads of manifest.db, the plain copy and
// the sealed file what changed (the blocks written since the last build and
// the pieces of the sealed file around them), not the files whole, a cut of
// queued rows included. What each build seals opens to the manifest as cut.
// A build that knows nothing (after a restart) or finds the sealed file
// replaced reads the files whole once, and is right.
TEST(SnapshotReadsTest, ASmallChangeReadsWhatChangedNotTheFiles) {
  morvane::testing::TempDir dir;
  auto& env = morvane::testing::real_env();
  const std::string manifest_key(64, 'k');
  core::Key key{};
  key.fill(0x42);
  const fs::path db = dir.path() / "manifest.db", sealed = dir.path() / "manifest.snapshot";
  auto m = core::open_manifest(db, std::string_view(manifest_key));
  auto file = [](const std::string& path) {
    return core::FileRecord{path, 1, std::string(64, '0'), 1, std::nullopt, {}, {}};
  };
  m.execute_batch(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 23999) "
      "INSERT INTO files (virtual_path, real_size, blake3_hash, upload_date, is_dir) "
      "SELECT printf('folder/file-%05d-%s', i, hex(randomblob(20))), 1, hex(randomblob(32)), 1, 0 FROM n");
  std::vector<std::string> stored = m.list_file_paths();

  std::optional<SnapshotFilesKnown> known;
  struct Build {
    uint64_t read = 0;  // bytes read in the node's folder
    uint64_t size = 0;  // of manifest.db
  };
  auto build = [&](bool cut) {
    m.execute_batch("PRAGMA wal_checkpoint(TRUNCATE);");
    morvane::testing::IoCountingEnv counting(env);
    auto step = refresh_manifest_copy(counting, db, fs::path(sealed.string() + ".db"), std::move(known));
    cut_and_seal(counting, sealed, manifest_key, key, cut, {}, &step);
    known = std::move(step.files);
    return Build{counting.read_under(dir.path()), env.stat(db)->size};
  };
  auto opens_to = [&](const std::vector<std::string>& files) {
    const fs::path plain = dir.path() / "opened.db";
    core::open_block_snapshot_file(env, sealed, plain, key);
    auto opened = core::open_manifest(plain, std::string_view(manifest_key));
    EXPECT_EQ(opened.list_file_paths(), files);
    opened.close();
    fs::remove(plain);
  };

  auto b = build(false);
  ASSERT_GT(b.size, 6u << 20);
  EXPECT_GE(b.read, 2 * b.size) << "a first build compares the files whole";
  opens_to(stored);

  const struct {
    const char* name;
    std::function<void()> change;
    bool cut;
    bool whole;  // read whole once
  } rounds[] = {
      {"one file stored", [&] { m.insert_file(file("one")); }, false, false},
      {"one file queued (cut)", [&] { m.queue_inbox_file("queued", 5, "/inbox/q"); }, true, false},
      {"the queued one gone, another stored",
       [&] {
         m.delete_file("queued");
         m.insert_file(file("two"));
       },
       false, false},
      {"the sealed file replaced", [&] { fs::copy_file(sealed, dir.path() / "aside"); fs::rename(dir.path() / "aside", sealed); },
       false, true},
      {"a restart", [&] { known.reset(); }, false, true},
      {"one file stored again", [&] { m.insert_file(file("three")); }, false, false},
  };
  for (const auto& r : rounds) {
    SCOPED_TRACE(r.name);
    r.change();
    stored = m.list_file_paths();
    stored.erase(std::remove(stored.begin(), stored.end(), "queued"), stored.end());
    b = build(r.cut);
    // Whole: at least the sealed file. Else a few changed pages, the
    // pieces of the sealed file around them and its map (about 1% of the
    // file), and what the cut's own queries read of the copy.
    if (r.whole) {
      EXPECT_GE(b.read, b.size);
    } else {
      EXPECT_LT(b.read, b.size / (r.cut ? 2 : 8));
    }
    opens_to(stored);
  }
}

// Two saves that remove the old version before the new one is stored: a
// program that deletes the name and writes it anew, and a rename over a file
// done as the mount does it (move it aside, rename the new one onto the
// name, delete the one aside). While the new versions are only queued here,
// the next copy names the old ones.
TEST_F(ReplicationTest, FilesRemovedAndWrittenAnewShipTheRemovedVersions) {
  owner.state->session_key().set(session_key);
  owner.state->replication().set_timings({0s, 1h, 1h});
  add_files(2, "doc");
  run(replicate_manifest(maintenance_deps(owner.state)));
  owner.manifest->delete_file("doc0");
  owner.manifest->queue_inbox_file("doc0", 5, "/var/lib/morvane/inbox/q1");
  owner.manifest->queue_inbox_file("doc1.tmp", 5, "/var/lib/morvane/inbox/q2");
  owner.manifest->rename_file("doc1", "doc1.aside");
  owner.manifest->rename_file("doc1.tmp", "doc1");
  owner.manifest->delete_file("doc1.aside");
  run(replicate_manifest(maintenance_deps(owner.state)));
  EXPECT_EQ(logs_.count("[manifest] snapshot pushed to " + keeper.addr), 2u);
  EXPECT_TRUE(logs_.has("[manifest] snapshot names the version before of 2 file(s)"));
  const auto kept = kept_snapshot();
  ASSERT_TRUE(kept);
  auto recovered = recover_from(*kept);
  EXPECT_EQ(recovered.list_file_paths(), (std::vector<std::string>{"doc0", "doc1"}));
  for (const char* path : {"doc0", "doc1"}) EXPECT_EQ(recovered.get_file(path).blake3_hash, std::string(64, '0'));
}

// Parts out of order, too large, or not matching their digest are refused,
// and the snapshot kept before stays.
TEST_F(ReplicationTest, BadPartsAreRefusedAndTheKeptSnapshotStays) {
  owner.state->session_key().set(session_key);
  add_files(2, "f");
  run(replicate_manifest(maintenance_deps(owner.state)));
  const auto before = kept_snapshot();
  ASSERT_TRUE(before);
  const std::string digest = core::blake3_hex(std::string("abcdef"));
  auto part = [&](uint64_t total, std::string dg, uint64_t offset, std::string text) {
    return core::P2pMessage{msg::StoreManifestPart{owner.peer_id, 9, 1700000000, total, std::move(dg), offset,
                                                   core::base64url_encode(core::as_bytes(text))}};
  };
  struct Case {
    const char* name;
    std::vector<core::P2pMessage> parts;
    std::string refusal;  // of the last part
  };
  const Case cases[] = {
      {"starts past 0", {part(6, digest, 3, "def")}, "Manifest part out of order"},
      {"skips a piece", {part(6, digest, 0, "ab"), part(6, digest, 3, "def")}, "Manifest part out of order"},
      {"another snapshot's part", {part(6, digest, 0, "abc"), part(7, digest, 3, "defg")},
       "Manifest part out of order"},
      {"past the end", {part(6, digest, 0, "abcdefg")}, "Manifest part out of range"},
      {"too large", {part(uint64_t{1} << 31, digest, 0, "abc")},
       "Manifest snapshot too large: 2147483648 bytes (max 1073741824)"},
      {"wrong digest", {part(6, std::string(64, '0'), 0, "abc"), part(6, std::string(64, '0'), 3, "def")},
       "Manifest snapshot does not match its digest"},
  };
  for (const auto& c : cases) {
    std::optional<core::P2pMessage> last;
    for (const auto& p : c.parts) {
      auto reply = run(p2p::exchange_direct(owner.state->network.get(), keeper.addr, p, 1s));
      ASSERT_TRUE(reply.ok()) << c.name;
      last = *reply.value;
    }
    auto* e = std::get_if<msg::Error>(&*last);
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->message, c.refusal) << c.name;
    EXPECT_EQ(kept_snapshot(), before) << c.name;
  }
  // The same parts in order land.
  for (const auto& p : {part(6, digest, 0, "abc"), part(6, digest, 3, "def")}) {
    auto reply = run(p2p::exchange_direct(owner.state->network.get(), keeper.addr, p, 1s));
    ASSERT_TRUE(reply.ok());
    EXPECT_TRUE(std::holds_alternative<msg::Ack>(*reply.value));
  }
  EXPECT_EQ(kept_snapshot(), (core::Bytes{'a', 'b', 'c', 'd', 'e', 'f'}));
}


// A node recovered from a snapshot that is older than another peer's prunes
// nothing: it must not delete the shards of files only the newer snapshot
// names (on either peer), nor overwrite that snapshot.
TEST_F(ReplicationTest, ARecoveryFromAStaleSnapshotDeletesNothingOnPeers) {
  auto& newer = add_bulk_node("192.0.2.3", std::string(64, 'c'));
  lists(newer, owner);
  owner.state->peers().add(newer.addr, 64);
  owner.state->session_key().set(session_key);
  owner.state->replication().set_timings({0s, 0s, 0s});
  place_file(owner, "a", {&keeper, &newer}, 1, 1);
  run(replicate_manifest(maintenance_deps(owner.state)));
  const auto stale = kept_snapshot();
  ASSERT_TRUE(stale);
  // The keeper is out of reach while "b" is stored: only `newer` gets it.
  owner.state->peers().restore({newer.addr}, {});
  place_file(owner, "b", {&keeper, &newer}, 1, 1);
  run(replicate_manifest(maintenance_deps(owner.state)));
  const auto newest = newer.store().load_manifest_snapshot(owner.peer_id);
  ASSERT_NE(newest, *stale);
  owner.state->peers().restore({keeper.addr, newer.addr}, {});
  const auto on_keeper = keeper.quota->list_hosted_shards(owner.peer_id);
  const auto on_newer = newer.quota->list_hosted_shards(owner.peer_id);
  ASSERT_EQ(on_keeper.size(), 2u);

  recover_owner(*stale);
  auto deps = maintenance_deps(owner.state);
  run(prune_all_peers(deps));
  EXPECT_TRUE(logs_.has("Prune: held — the manifest was restored")) << logs_.text();
  run(replicate_manifest(deps));
  EXPECT_TRUE(logs_.has("[manifest] " + newer.addr + " holds a snapshot newer than the restored one"));
  EXPECT_EQ(newer.store().load_manifest_snapshot(owner.peer_id), newest);
  run(prune_all_peers(deps));
  let_tasks_run();
  EXPECT_EQ(logs_.count("Prune: held"), 2u);
  EXPECT_FALSE(logs_.has("[prune]"));
  EXPECT_EQ(keeper.quota->list_hosted_shards(owner.peer_id), on_keeper);
  EXPECT_EQ(newer.quota->list_hosted_shards(owner.peer_id), on_newer);
  for (const auto& id : on_keeper) EXPECT_NO_THROW(keeper.store().load_shard(id)) << id;
  for (const auto& id : on_newer) EXPECT_NO_THROW(newer.store().load_shard(id)) << id;
}

// Recovered from the latest snapshot, the node hears from every peer that
// none holds anything newer, and prunes again (a restart keeps the hold).
TEST_F(ReplicationTest, ARecoveryFromTheLatestSnapshotResumesPruning) {
  owner.state->session_key().set(session_key);
  owner.state->replication().set_timings({0s, 0s, 0s});
  place_file(owner, "a", {&keeper}, 1, 1);
  run(replicate_manifest(maintenance_deps(owner.state)));
  recover_owner(*kept_snapshot());
  auto deps = maintenance_deps(owner.state);
  run(prune_all_peers(deps));
  EXPECT_EQ(logs_.count("Prune: held"), 1u);
  run(replicate_manifest(deps));
  EXPECT_TRUE(logs_.has("[manifest] no peer holds a newer snapshot than the restored one: pruning resumes"));
  run(locate_restored_shards(deps));
  run(prune_all_peers(deps));
  let_tasks_run();
  EXPECT_EQ(logs_.count("Prune: held"), 1u);
  EXPECT_EQ(keeper.quota->list_hosted_shards(owner.peer_id).size(), 2u);
}

// Three snapshots reach two peers; one peer goes down; the daemon restarts
// and stores a file whose snapshot reaches the other only; the machine is
// lost. Recovered from the peer with the older copy, the node finds the
// other's copy newer, leaves it and prunes nothing; recovered from the
// newer, it judges the older copy older, replaces it and prunes again. The
// newer peer loses none of its shards either way.
TEST_F(ReplicationTest, SnapshotOrderSurvivesARestartRecoveredFromEitherPeer) {
  for (const bool from_newer : {false, true}) {
    SCOPED_TRACE(from_newer ? "recovered from the newer copy" : "recovered from the older copy");
    const std::string net = from_newer ? "198.51.100." : "203.0.113.";
    auto& node = add_bulk_node(net + "1", std::string(64, from_newer ? 'd' : 'e'));
    auto& older = add_bulk_node(net + "2", std::string(64, from_newer ? '1' : '3'));
    auto& newer = add_bulk_node(net + "3", std::string(64, from_newer ? '2' : '4'));
    for (auto* peer : {&older, &newer}) {
      lists(*peer, node);
      lists(node, *peer);
    }
    node.state->session_key().set(session_key);
    ManifestReplicationTracker first_run({0s, 0s, 0s});
    const Deps live = restarted(maintenance_deps(node.state), first_run);
    for (const char* f : {"a", "b", "c"}) {
      place_file(node, f, {&older, &newer}, 1, 1);
      run(replicate_manifest(live));
    }
    EXPECT_EQ(held_generation(node, older), 3u);
    const auto older_copy = older.store().load_manifest_snapshot(node.peer_id);

    node.state->peers().restore({newer.addr}, {});  // `older` is down
    ManifestReplicationTracker second_run({0s, 0s, 0s});
    place_file(node, "d", {&newer}, 1, 1);
    run(replicate_manifest(restarted(maintenance_deps(node.state), second_run)));
    EXPECT_EQ(held_generation(node, newer), 4u) << "numbered on from the manifest's record, not from 1";
    const auto newer_copy = newer.store().load_manifest_snapshot(node.peer_id);
    const auto on_newer = newer.quota->list_hosted_shards(node.peer_id);
    ASSERT_EQ(on_newer.size(), 5u);  // one shard of a, b and c, both of d

    // The machine is lost; both peers are up again.
    node.state->peers().restore({older.addr, newer.addr}, {});
    recover_manifest(node, from_newer ? newer_copy : older_copy, session_key);
    ManifestReplicationTracker recovered({0s, 0s, 0s});
    const Deps deps = restarted(maintenance_deps(node.state), recovered);
    run(replicate_manifest(deps));
    run(prune_all_peers(deps));
    let_tasks_run();
    EXPECT_EQ(newer.quota->list_hosted_shards(node.peer_id), on_newer);
    for (const auto& id : on_newer) EXPECT_NO_THROW(newer.store().load_shard(id)) << id;
    if (from_newer) {
      EXPECT_TRUE(logs_.has("no peer holds a newer snapshot than the restored one: pruning resumes"));
      EXPECT_EQ(held_generation(node, older), 5u) << "the older copy is replaced";
      EXPECT_EQ(held_generation(node, newer), 5u);
    } else {
      EXPECT_TRUE(logs_.has("[manifest] " + newer.addr + " holds a snapshot newer than the restored one"));
      EXPECT_EQ(newer.store().load_manifest_snapshot(node.peer_id), newer_copy);
    }
  }
}

// A file replaced just before the loss: the old version's shards stay at
// the holder until the peer holds a snapshot without them, so a recovery
// from the copy it held reads the old version; then they go, and the
// removals waiting meanwhile are counted.
TEST_F(ReplicationTest, AVersionReplacedJustBeforeALossStaysUntilThePeerHoldsTheChange) {
  owner.state->session_key().set(session_key);
  owner.state->replication().set_timings({0s, 0s, 0s});
  auto deps = maintenance_deps(owner.state);
  const core::FileRecord old_version = place_file(owner, "f", {&keeper}, 1, 1);
  run(replicate_manifest(deps));
  const auto copy_before = kept_snapshot();
  ASSERT_TRUE(copy_before);

  owner.manifest->delete_file("f");
  place_file(owner, "f", {&keeper}, 1, 1);  // the new version
  const auto cached = [&](std::string_view chunk) { return owner.store().holds_local_chunk(chunk); };
  EXPECT_EQ(owner.manifest->pending_removals(cached).copies, 3u);  // the cached chunk, two shards at the keeper
  run(reclaim_released(reclaim_deps(deps)));
  let_tasks_run();
  for (const auto& s : old_version.shards) EXPECT_NO_THROW(keeper.store().load_shard(s.fragment_id));
  EXPECT_EQ(kept_snapshot(), copy_before) << "what a recovery now would fetch names the old version";

  run(replicate_manifest(deps));  // the keeper acknowledges the change
  let_tasks_run();
  for (const auto& s : old_version.shards) EXPECT_THROW(keeper.store().load_shard(s.fragment_id), core::StoreError);
  EXPECT_EQ(owner.manifest->pending_removals(cached).copies, 0u);
}

// Recovered while the daemon was down, the node hears at start-up which
// peers hold the restored copy: the one it came from counts at once (the
// status and the check agree with the recovery), and is not sent the same
// contents again; the next change goes to it as to any peer.
TEST_F(ReplicationTest, APeerHoldingTheRestoredCopyCountsAtOnceAndIsNotSentItAgain) {
  owner.state->session_key().set(session_key);
  owner.state->replication().set_timings({0s, 0s, 0s});
  place_file(owner, "a", {&keeper}, 1, 1);
  run(replicate_manifest(maintenance_deps(owner.state)));
  const auto copy = kept_snapshot();
  ASSERT_TRUE(copy);
  recover_owner(*copy);
  // The daemon starts afresh on the recovered manifest.
  ManifestReplicationTracker fresh({0s, 0s, 0s});
  const Deps deps = restarted(maintenance_deps(owner.state), fresh);
  auto status = [&] {
    const auto mark =
        run(owner.state->databases().with_manifest([](core::Manifest& m) { return manifest_change_mark(m); }));
    return fresh.state(owner.state->peers().list(), mark);
  };
  EXPECT_EQ(status().last_reached_at, 0);

  run(hear_restored_copy(deps));
  const auto heard = status();
  EXPECT_EQ(heard.peers_reached, 1u);
  EXPECT_FALSE(heard.pending);
  EXPECT_GT(heard.last_reached_at, 0);
  EXPECT_TRUE(fresh.reached_files_upto().has_value());

  const size_t pushes = logs_.count("[manifest] snapshot pushed to");
  run(replicate_manifest(deps));
  EXPECT_EQ(logs_.count("[manifest] snapshot pushed to"), pushes) << logs_.text();
  EXPECT_EQ(kept_snapshot(), copy);

  place_file(owner, "b", {&keeper}, 1, 1);
  EXPECT_TRUE(status().pending);
  run(replicate_manifest(deps));
  EXPECT_EQ(logs_.count("[manifest] snapshot pushed to"), pushes + 1);
  EXPECT_FALSE(status().pending);
}

// What the owner's snapshots cost on the wire after a recovery: the bytes of
// each "snapshot pushed" line logged after the first `from` characters, and
// how many of those pushes went as changes.
struct Pushes {
  uint64_t bytes = 0;
  size_t count = 0, as_changes = 0;
};
Pushes pushes_logged(const std::string& log, size_t from) {
  static const std::regex line(R"(snapshot pushed to \S+ \(([0-9]+) bytes sent( as changes)?;)");
  Pushes out;
  for (std::sregex_iterator it(log.begin() + static_cast<std::ptrdiff_t>(from), log.end(), line), end; it != end;
       ++it) {
    out.bytes += std::stoull((*it)[1].str());
    ++out.count;
    if ((*it)[2].matched) ++out.as_changes;
  }
  return out;
}

// A machine lost and rebuilt from the copy its peer holds keeps none of the
// snapshots it built. The recovery hands the daemon the copy it fetched: the
// peer is sent nothing while the manifest is that copy, and once the
// location step and a new file have changed it, only what changed. Without
// the hand-over (the first round) the first change costs the whole.
TEST_F(ReplicationTest, ARecoveredNodeSendsThePeerHoldingItsCopyOnlyWhatChanged) {
  owner.state->session_key().set(session_key);
  owner.state->replication().set_timings({0s, 0s, 0s});
  add_files(3000, "f");
  place_file(owner, "a", {&keeper}, 1, 1);
  run(replicate_manifest(maintenance_deps(owner.state)));
  const fs::path sealed = sealed_snapshot_path(owner.node->layout());
  for (const bool handed : {false, true}) {
    SCOPED_TRACE(handed ? "with the fetched copy handed over" : "without it");
    const auto copy = kept_snapshot();
    ASSERT_TRUE(copy);
    for (const char* suffix : {"", ".db", ".maps"}) fs::remove_all(sealed.string() + suffix);
    recover_owner(*copy);
    if (handed) {  // as the recovery client does
      auto& env = morvane::testing::real_env();
      const fs::path fetched = sealed.parent_path() / "fetched";
      env.replace_file(fetched, std::string(copy->begin(), copy->end()), 0600);
      const auto map = core::open_manifest_snapshot_file(env, fetched, fetched.string() + ".plain", session_key);
      ASSERT_TRUE(map);
      core::hand_over_snapshot(env, sealed, fetched, *map);
    }
    ManifestReplicationTracker fresh({0s, 0s, 0s});
    const Deps deps = restarted(maintenance_deps(owner.state), fresh);
    const size_t from = logs_.text().size();
    run(hear_restored_copy(deps));
    run(replicate_manifest(deps));
    EXPECT_EQ(pushes_logged(logs_.text(), from).count, 0u) << "the peer holds what the manifest is";

    run(locate_restored_shards(deps));
    place_file(owner, handed ? "c" : "b", {&keeper}, 1, 1);
    run(replicate_manifest(deps));
    const Pushes sent = pushes_logged(logs_.text(), from);
    ASSERT_EQ(sent.count, 1u) << logs_.text().substr(from);
    std::cout << "[ measure  ] after a recovery " << (handed ? "with" : "without")
              << " the hand-over: the first change sent " << sent.bytes << " bytes for a snapshot of "
              << copy->size() << "\n";
    if (handed) {
      EXPECT_EQ(sent.as_changes, 1u);
      EXPECT_LT(sent.bytes, copy->size() / 4);
    } else {
      EXPECT_GT(sent.bytes, copy->size());
    }
    EXPECT_NE(kept_snapshot(), copy);
  }
}

}  // namespace
}  // namespace morvane::daemon::maintenance
