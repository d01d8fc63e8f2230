#include "daemon/maintenance/snapshot_transfer.h"

#include <fmt/format.h>

#include <fstream>

#include "core/crypto/crypto.h"
#include "core/db/manifest_snapshot.h"
#include "core/keys/base64url.h"
#include "core/size_text.h"
#include "daemon/maintenance/replication.h"
#include "daemon/maintenance/sim_nodes_test_util.h"
#include "daemon/p2p/p2p_test_util.h"
#include "daemon/p2p/requests.h"
#include "daemon/p2p/snapshot_delta.h"
#include "daemon/p2p/snapshot_store.h"
#include "testing/io_counting_env.h"
#include "testing/sim_time.h"

namespace morvane::daemon::maintenance {
namespace {

namespace msg = core::p2p;
using namespace std::chrono_literals;

class SnapshotTransferTest : public testing::SimNodesTest {
 protected:
  SnapshotTransferTest()
      : owner(add_node("192.0.2.1", std::string(64, 'a'))), keeper(add_node("192.0.2.2", std::string(64, 'b'))) {
    lists(keeper, owner);
    lists(owner, keeper);
    session_key.fill(0x42);
    owner.state->session_key().set(session_key);
    owner.state->replication().set_timings({0s, 0s, 0s});
  }

  // `n` file rows of `size` bytes in one statement; `scattered`: under
  // random names, all over the path index, as a load's files land.
  void add_files(int n, const std::string& prefix, int64_t size = 1, bool scattered = false) {
    const std::string name = scattered ? "hex(randomblob(8))" : "i";
    owner.manifest->execute_batch(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n - 1) +
        ") INSERT INTO files (virtual_path, real_size, blake3_hash, upload_date) "
        "SELECT '" + prefix + "' || " + name + ", " + std::to_string(size) + ", hex(randomblob(32)), 1 FROM n;");
  }
  // The pushes to `addr` logged so far, and the bytes they sent.
  std::pair<size_t, uint64_t> pushes_to(const std::string& addr) {
    const std::string text = logs_.text();
    const std::string head = "[manifest] snapshot pushed to " + addr + " (";
    std::pair<size_t, uint64_t> out{0, 0};
    for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
      ++out.first;
      out.second += std::stoull(text.substr(at + head.size()));
    }
    return out;
  }
  // Replication on a clock of the test's (`time_`), with an interval of
  // 30 s and the pace `p`.
  void pace(ChangesPace p) {
    owner.state->replication().set_timings({30s, 30s, 30min});
    maintenance_deps(owner.state).maintenance_state.set_changes_pace(p);
  }
  void replicate_paced() {
    const Deps d = maintenance_deps(owner.state);
    run(replicate_manifest(Deps{d.peer_id, d.p2p_port, d.env, d.layout, d.store, d.databases, d.config, d.peers,
                                d.session_keys, d.hosted_space, d.sync_notify, d.sync_passes, d.replication,
                                d.manifest_key, d.maintenance_state, d.network, d.pipeline,
                                NodeRuntime{time_, d.runtime.blocking, d.runtime.work}, d.owner}));
  }
  // Both clocks on by an interval.
  void interval() {
    clock_.advance(30s);
    time_.advance(30s);
  }
  core::Bytes kept(testing::SimNode& on) { return on.store().load_manifest_snapshot(owner.peer_id); }
  core::Bytes sealed() {
    const auto text = morvane::testing::real_env().read_file(sealed_snapshot_path(owner.node->layout()), 64 << 20);
    return core::Bytes(text.begin(), text.end());
  }
  core::Manifest open_snapshot(const core::Bytes& snapshot) {
    const auto plain = core::open_manifest_snapshot(snapshot, session_key);
    const auto file = owner.node->dir() / ("opened" + std::to_string(++opened_) + ".db");
    morvane::testing::real_env().write_new_file(file, std::string(plain.begin(), plain.end()), 0600);
    return core::open_manifest(file, std::string_view(kManifestKey));
  }
  std::vector<std::string> files_in(const core::Bytes& snapshot) { return open_snapshot(snapshot).list_file_paths(); }
  int64_t taken_at(const core::Bytes& snapshot) {
    auto m = open_snapshot(snapshot);
    return core::read_snapshot_info(m.connection()).value_or(core::SnapshotInfo{}).created_at;
  }
  // The bytes the latest push to `addr` wrote, from its log line.
  uint64_t last_push_bytes(const std::string& addr, bool& as_changes) {
    const std::string text = logs_.text();
    const std::string head = "[manifest] snapshot pushed to " + addr + " (";
    const size_t at = text.rfind(head);
    if (at == std::string::npos) return 0;
    const size_t end = text.find('\n', at);
    as_changes = text.substr(at, end - at).find("as changes") != std::string::npos;
    return std::stoull(text.substr(at + head.size()));
  }
  void replicate() { run(replicate_manifest(maintenance_deps(owner.state))); }

  morvane::testing::SimTime time_;
  testing::SimNode& owner;
  testing::SimNode& keeper;
  core::Key session_key{};
  int opened_ = 0;
};

// After the first whole snapshot, a small change travels as the blocks it
// touched; the peer's copy is the owner's snapshot byte for byte and opens
// to the changed manifest. A peer that joins later, holding nothing, gets
// the whole.
TEST_F(SnapshotTransferTest, ASmallChangeTravelsAsItsBlocksAndANewPeerGetsTheWhole) {
  add_files(3000, "f");
  replicate();
  bool as_changes = true;
  const uint64_t whole = last_push_bytes(keeper.addr, as_changes);
  EXPECT_FALSE(as_changes);
  const uint64_t size = sealed().size();
  EXPECT_GT(whole, size);  // base64 and the messages around it
  EXPECT_EQ(kept(keeper), sealed());

  add_files(1, "small");
  replicate();
  const uint64_t change = last_push_bytes(keeper.addr, as_changes);
  EXPECT_TRUE(as_changes) << logs_.text();
  EXPECT_LT(change * 10, size) << "a change of one file sent " << change << " of " << size << " bytes";
  EXPECT_EQ(kept(keeper), sealed());
  const auto names = files_in(kept(keeper));
  EXPECT_EQ(names.size(), 3001u);
  EXPECT_NE(std::find(names.begin(), names.end(), "small0"), names.end());

  auto& late = add_node("192.0.2.3", std::string(64, 'c'));
  lists(late, owner);
  owner.state->peers().add(late.addr, 64);
  add_files(1, "more");
  replicate();
  EXPECT_GT(last_push_bytes(late.addr, as_changes), size);
  EXPECT_FALSE(as_changes);
  EXPECT_LT(last_push_bytes(keeper.addr, as_changes), size / 10);
  EXPECT_TRUE(as_changes);
  EXPECT_EQ(kept(late), sealed());
  EXPECT_EQ(kept(keeper), sealed());
  EXPECT_EQ(files_in(kept(late)).size(), 3002u);
}

// A small change to a large manifest costs each disk about what changed:
// the owner refreshes its plain copy, seals over its last snapshot and
// brings its map up to date where they lie, the peer lays the changed
// ranges over its copy where it lies. Counted through the files' seam, one small change after another.
TEST_F(SnapshotTransferTest, ASmallChangeWritesAboutWhatChangedOnEachNode) {
  add_files(20000, "f", 1, true);
  replicate();
  add_files(1, "first");
  replicate();
  const uint64_t size = sealed().size();
  const auto owner_dir = owner.node->dir() / "";
  const auto keeper_dir = keeper.node->dir() / "";
  const auto maps_dir = std::filesystem::path(sealed_snapshot_path(owner.node->layout()).string() + ".maps") / "";
  for (const char* name : {"small", "again"}) {
    SCOPED_TRACE(name);
    const uint64_t owner_before = written_.written_under(owner_dir);
    const uint64_t keeper_before = written_.written_under(keeper_dir);
    const uint64_t maps_before = written_.written_under(maps_dir);
    add_files(1, name);
    replicate();
    bool as_changes = false;
    const uint64_t change = last_push_bytes(keeper.addr, as_changes);
    ASSERT_TRUE(as_changes) << logs_.text();
    const uint64_t at_owner = written_.written_under(owner_dir) - owner_before;
    const uint64_t at_keeper = written_.written_under(keeper_dir) - keeper_before;
    std::string files;
    for (const auto& [file, bytes] : written_.written_files()) files += fmt::format("\n  {} {}", file, bytes);
    EXPECT_LT(at_owner, 6 * change) << "snapshot " << size << ", sent " << change << files;
    // The owner's map and record of the snapshot: the entries of the blocks
    // sealed anew (44 bytes for each block of 4 KiB sent), not the whole.
    EXPECT_LT(written_.written_under(maps_dir) - maps_before, change / 16) << files;
    EXPECT_LT(at_keeper, 3 * change) << "snapshot " << size << ", sent " << change << files;
    EXPECT_EQ(kept(keeper), sealed());
  }
  const auto names = files_in(kept(keeper));
  EXPECT_NE(std::find(names.begin(), names.end(), "again0"), names.end());
}

// A peer whose copy is not one the owner built (replaced, or of another
// era) refuses the changes and is sent the whole; so is one whose base the
// owner no longer keeps a map of.
TEST_F(SnapshotTransferTest, APeerWithoutAUsableBaseGetsTheWhole) {
  add_files(500, "f");
  replicate();
  const struct {
    const char* name;
    std::function<void()> spoil;
  } cases[] = {
      {"the peer's copy replaced",
       [&] {
         // What a snapshot sent whole by a single message leaves: no record.
         keeper.store().store_manifest_snapshot(owner.peer_id, core::Bytes(100, 1));
       }},
      {"the owner's maps gone",
       [&] {
         std::filesystem::remove_all(sealed_snapshot_path(owner.node->layout()).string() + ".maps");
       }},
      {"the owner's map torn",
       [&] {
         // A crash part way through bringing the map up to date.
         const auto map = sealed_snapshot_path(owner.node->layout()).string() + ".maps/current.map";
         std::fstream f(map, std::ios::in | std::ios::out | std::ios::binary);
         f.seekg(200);
         const char c = static_cast<char>(f.get());
         f.seekp(200);
         f.put(static_cast<char>(c ^ 1));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    add_files(1, std::string("after ") + std::to_string(&c - cases));
    replicate();
    bool as_changes = true;
    EXPECT_GT(last_push_bytes(keeper.addr, as_changes), sealed().size());
    EXPECT_FALSE(as_changes);
    EXPECT_EQ(kept(keeper), sealed());
  }
}

// Changes that do not fit the base, lie outside the snapshot, are not well
// formed or do not add up to the announced digest are refused, and the
// copy kept before stays; a peer other than the owner may send none.
TEST_F(SnapshotTransferTest, BadOrForeignChangesAreRefusedAndTheKeptCopyStays) {
  add_files(20, "f");
  replicate();
  const core::Bytes before = kept(keeper);
  const std::string base = core::blake3_hex(before);
  const uint64_t size = before.size();
  auto ranges = [](std::initializer_list<std::pair<uint64_t, std::string>> rs) {
    core::Bytes raw;
    for (const auto& [offset, text] : rs) p2p::append_delta_range(raw, offset, core::as_bytes(text));
    return core::base64url_encode(raw);
  };
  core::Bytes changed = before;
  changed[10] ^= 1;
  const std::string good_digest = core::blake3_hex(changed);
  auto delta = [&](uint64_t seq, bool last, std::string data, std::string base_digest = {}, uint64_t total = 0,
                   std::string digest = {}) {
    return core::P2pMessage{msg::StoreManifestDelta{owner.peer_id, base_digest.empty() ? base : base_digest, 9,
                                                    1700000000, total ? total : size,
                                                    digest.empty() ? good_digest : digest, seq, last,
                                                    std::move(data)}};
  };
  const std::string flipped(1, static_cast<char>(changed[10]));
  struct Case {
    const char* name;
    std::vector<core::P2pMessage> messages;
    std::string refusal;  // of the last message
  };
  const Case cases[] = {
      {"another base", {delta(0, true, "", std::string(64, 'e'))}, std::string(p2p::kManifestBaseMismatch)},
      {"continues nothing", {delta(1, true, ranges({{10, flipped}}))}, "Manifest part out of order"},
      {"past the end", {delta(0, false, ""), delta(1, true, ranges({{size - 1, "ab"}}))},
       "Manifest part out of range"},
      {"not ranges", {delta(0, false, ""), delta(1, true, core::base64url_encode(core::Bytes{1, 2, 3}))},
       "Invalid manifest part"},
      {"too large", {delta(0, true, "", {}, uint64_t{1} << 31)},
       "Manifest snapshot too large: 2147483648 bytes (max 1073741824)"},
      {"a byte that does not add up", {delta(0, false, ""), delta(1, true, ranges({{11, "x"}}))},
       "Manifest snapshot does not match its digest"},
      {"grown past what it announced", {delta(0, false, "", {}, size + 5), delta(1, true, ranges({{10, flipped}}), {}, size + 5)},
       "Manifest snapshot does not match its digest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<core::P2pMessage> last;
    for (const auto& m : c.messages) {
      auto reply = run(p2p::exchange_direct(owner.state->network.get(), keeper.addr, m, 1s));
      ASSERT_TRUE(reply.ok()) << reply.failure;
      last = *reply.value;
    }
    auto* e = std::get_if<msg::Error>(&*last);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->message, c.refusal);
    EXPECT_EQ(kept(keeper), before);
  }

  // Another listed peer naming the owner may not touch its copy.
  auto& other = add_node("192.0.2.3", std::string(64, 'c'));
  lists(keeper, other);
  auto reply = run(p2p::exchange_direct(other.state->network.get(), keeper.addr, delta(0, true, ""), 1s));
  ASSERT_TRUE(reply.ok());
  auto* e = std::get_if<msg::Error>(&*reply.value);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->message, "Unauthorized");
  EXPECT_EQ(kept(keeper), before);

  // The owner's own well-formed change lands.
  for (const auto& m : {delta(0, false, ""), delta(1, true, ranges({{10, flipped}}))}) {
    auto ok = run(p2p::exchange_direct(owner.state->network.get(), keeper.addr, m, 1s));
    ASSERT_TRUE(ok.ok());
    EXPECT_TRUE(std::holds_alternative<msg::Ack>(*ok.value));
  }
  EXPECT_EQ(kept(keeper), changed);
}

// Changes take room in the contributed space for what they grow the copy
// by, as the parts of a whole snapshot do: a keeper without room refuses
// those that grow it with the same answer (the growth asked), keeps its
// copy, and the owner's status says why; those that do not grow it go in.
TEST_F(SnapshotTransferTest, ChangesTakeRoomAsPartsDo) {
  add_files(20, "f");
  replicate();
  const core::Bytes before = kept(keeper);
  keeper.quota->set_contributed_bytes(0);
  keeper.state->hosted_space().forget();
  auto first = [&](uint64_t total) {
    const core::P2pMessage m{msg::StoreManifestDelta{owner.peer_id, core::blake3_hex(before), 9, 1700000000, total,
                                                     std::string(64, 'd'), 0, false, ""}};
    auto reply = run(p2p::exchange_direct(owner.state->network.get(), keeper.addr, m, 1s));
    EXPECT_TRUE(reply.ok()) << reply.failure;
    return reply.ok() ? *reply.value : core::P2pMessage{msg::Error{reply.failure}};
  };
  const auto grown = first(before.size() + 4096);
  auto* e = std::get_if<msg::Error>(&grown);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->message.starts_with("No space: ")) << e->message;
  EXPECT_TRUE(e->message.ends_with(core::format_byte_size(4096) + " asked")) << e->message;
  EXPECT_FALSE(std::filesystem::exists(keeper.store().manifest_snapshot_path(owner.peer_id).string() + ".incoming"));
  EXPECT_TRUE(std::holds_alternative<msg::Ack>(first(before.size())));

  add_files(300, "late");
  replicate();
  EXPECT_TRUE(logs_.has("[manifest] push to " + keeper.addr + " failed: No space: ")) << logs_.text();
  EXPECT_EQ(kept(keeper), before);
  const auto misses = owner.state->replication().failures(owner.state->peers().list());
  ASSERT_EQ(misses.size(), 1u);
  EXPECT_TRUE(misses[0].second.starts_with("No space: ")) << misses[0].second;
}

// Sent again after a restore, a manifest not changed since says how old its
// contents are, not when it was sent; the status says the same. A change
// made after the restore is new.
TEST_F(SnapshotTransferTest, ARestoredManifestSentAgainKeepsTheAgeOfItsContents) {
  add_files(10, "f");
  replicate();
  const core::Bytes first = kept(keeper);
  const int64_t taken = taken_at(first);
  EXPECT_EQ(reach(owner).last_reached_at, taken);
  clock_.advance(std::chrono::minutes(26));
  recover_manifest(owner, first, session_key);
  replicate();
  ASSERT_NE(kept(keeper), first) << logs_.text();
  EXPECT_EQ(taken_at(kept(keeper)), taken);
  EXPECT_EQ(reach(owner).last_reached_at, taken);

  add_files(1, "new");
  replicate();
  EXPECT_EQ(taken_at(kept(keeper)), clock_.unix_now());
  EXPECT_EQ(reach(owner).last_reached_at, clock_.unix_now());
}

// While files arrive, a peer's changes go once the data stored since pays
// for them: a load sends far fewer snapshots than passes, and under 2 bytes
// of changes per byte of data, where each pass's changes alone cost more
// (the files land all over the path index). A small change goes at once
// (the daemon's pace), and what is left of a load once it settles.
TEST_F(SnapshotTransferTest, ALoadsChangesGoAtThePaceOfItsData) {
  pace({});
  add_files(4000, "base/", 1000, true);
  replicate_paced();  // the whole
  ASSERT_EQ(pushes_to(keeper.addr).first, 1u);
  interval();
  add_files(1, "one/", 3000, true);
  replicate_paced();
  bool as_changes = false;
  EXPECT_GT(last_push_bytes(keeper.addr, as_changes), 0u);
  EXPECT_TRUE(as_changes);
  EXPECT_EQ(kept(keeper), sealed());

  // A small allowance: this manifest's changes are small.
  pace({1.0, 16 << 10, std::chrono::minutes(10)});
  const auto before = pushes_to(keeper.addr);
  const int passes = 30;
  const uint64_t per_pass = 20 * 1000;
  for (int i = 0; i < passes; ++i) {
    interval();
    add_files(20, "load" + std::to_string(i) + "/", 1000, true);
    replicate_paced();
    // One pass's changes alone cost more than 16 KiB + its 20 KB.
    if (i == 0) {
      EXPECT_TRUE(owner.state->replication().held_since(keeper.addr).has_value());
    }
  }
  const auto during = pushes_to(keeper.addr);
  const size_t sent = during.first - before.first;
  EXPECT_GE(sent, 2u) << "changes go during the load, not only at its end";
  EXPECT_LE(sent, size_t{passes / 3});
  interval();
  replicate_paced();  // an interval without new files: what is left goes
  const auto after = pushes_to(keeper.addr);
  EXPECT_LE(after.first, during.first + 1);
  EXPECT_EQ(kept(keeper), sealed());
  const uint64_t data = passes * per_pass;
  EXPECT_LT(after.second - before.second, 2 * data);
}

// However little data arrives, changes wait at most the longest wait, and
// no snapshot is built while every peer would wait; a peer that joins in
// the middle (no base) gets the whole at once.
TEST_F(SnapshotTransferTest, ChangesWaitAtMostTheLongestWait) {
  pace({0, 0, std::chrono::minutes(5)});
  add_files(2000, "base/", 1000, true);
  replicate_paced();
  const auto first = pushes_to(keeper.addr);
  const uint64_t built_first = owner.state->replication().generation();
  std::vector<int> sent_at;  // seconds into the load
  for (int pass = 1, seconds = 30; pass <= 24; ++pass, seconds += 30) {
    interval();
    add_files(1, "p" + std::to_string(pass) + "/", 1000, true);
    if (pass == 4) {
      auto& newcomer = add_node("192.0.2.3", std::string(64, 'c'));
      lists(newcomer, owner);
      lists(owner, newcomer);
      replicate_paced();
      EXPECT_EQ(kept(newcomer), sealed());
      // The keeper keeps its copy meanwhile; nothing counts as failed.
      EXPECT_NE(kept(keeper), sealed());
      EXPECT_TRUE(reach(owner).pending);
      EXPECT_FALSE(logs_.has("push to " + keeper.addr + " failed"));
      continue;
    }
    replicate_paced();
    if (pushes_to(keeper.addr).first > first.first + sent_at.size()) sent_at.push_back(seconds);
  }
  ASSERT_GE(sent_at.size(), 2u);
  int last = 0;
  for (int at : sent_at) {
    EXPECT_GT(at - last, 4 * 60) << at;
    EXPECT_LE(at - last, 5 * 60 + 2 * 30) << at;
    last = at;
  }
  // 24 passes, and snapshots built only where a peer's turn could come:
  // for each peer, one to wait on and one at the end of the wait (and the
  // newcomer's whole).
  EXPECT_LE(owner.state->replication().generation() - built_first, 10u);
  bool as_changes = false;
  last_push_bytes(keeper.addr, as_changes);
  EXPECT_TRUE(as_changes);
}

// A peer held back over many snapshots still gets changes while its
// snapshot is one of those named to keep (and every one since with it);
// otherwise only one of the newest few does. The changes laid over the
// older file give the last one.
TEST_F(SnapshotTransferTest, TheChangesSinceHeldSnapshotsAreKept) {
  auto& env = morvane::testing::real_env();
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "the first held" : "none held");
    const auto dir = owner.node->dir() / (held ? "held" : "none");
    std::filesystem::create_directories(dir);
    const auto sealed_path = dir / "manifest.snapshot";
    std::vector<core::SealedFile> built;
    std::vector<std::string> files;
    for (size_t i = 0; i < 12; ++i) {
      std::string text(12 * core::kSnapshotBlockSize, 'x');
      text[i * 2000] = 'y';
      env.replace_file(dir / "copy.db", text, 0600, core::env::Durability::Deferred);
      std::vector<std::string> keep;
      if (held && !built.empty()) keep.push_back(built[0].digest);
      built.push_back(seal_snapshot(env, dir / "copy.db", sealed_path, session_key, keep));
      files.push_back(env.read_file(sealed_path, 1 << 20));
    }
    const size_t newest_kept = built.size() - 1 - kKeptSnapshotMaps;
    for (const size_t base : {size_t{0}, newest_kept - 1, newest_kept, built.size() - 2}) {
      SCOPED_TRACE(base);
      const auto ranges = snapshot_changes(env, sealed_path, built[base].digest, built[base].size,
                                           built.back().digest, built.back().size);
      ASSERT_EQ(ranges.has_value(), base >= newest_kept || held);
      if (!ranges) continue;
      std::string have = files[base];
      have.resize(built.back().size);
      uint64_t bytes = 0;
      for (const auto& r : *ranges) {
        have.replace(r.offset, r.length, files.back().substr(r.offset, r.length));
        bytes += r.length;
      }
      EXPECT_EQ(have, files.back());
      EXPECT_LT(bytes, built.back().size);
    }
  }
}

// After an upgrade, the whole map an earlier build kept of its last
// snapshot (without a checksum) serves once: the next snapshot is sealed
// over that one and a peer holding it gets changes; the old map goes.
TEST_F(SnapshotTransferTest, TheMapOfAnEarlierBuildServesOnce) {
  auto& env = morvane::testing::real_env();
  const auto dir = owner.node->dir() / "upgraded";
  std::filesystem::create_directories(dir);
  const auto sealed_path = dir / "manifest.snapshot";
  const auto maps = std::filesystem::path(sealed_path.string() + ".maps");
  std::string text(20 * core::kSnapshotBlockSize, 'x');
  env.replace_file(dir / "copy.db", text, 0600, core::env::Durability::Deferred);
  const auto old = seal_snapshot(env, dir / "copy.db", sealed_path, session_key);
  // The earlier form: no checksum after the fields, and a name a snapshot.
  std::string earlier = env.read_file(maps / "current.map", 1 << 20);
  earlier[7] = '1';
  earlier.erase(104, 32);
  std::filesystem::remove_all(maps);
  std::filesystem::create_directories(maps);
  const auto old_name = maps / ("0000000007-" + old.digest + ".map");
  env.write_new_file(old_name, earlier, 0600);

  text[5 * core::kSnapshotBlockSize] = 'y';
  env.replace_file(dir / "copy.db", text, 0600, core::env::Durability::Deferred);
  morvane::testing::IoCountingEnv counting(env);
  const auto next = seal_snapshot(counting, dir / "copy.db", sealed_path, session_key);
  EXPECT_LT(counting.written_under(sealed_path), 2 * core::kSnapshotBlockSize);
  EXPECT_FALSE(std::filesystem::exists(old_name));
  const auto ranges = snapshot_changes(env, sealed_path, old.digest, old.size, next.digest, next.size);
  ASSERT_TRUE(ranges);
  uint64_t bytes = 0;
  for (const auto& r : *ranges) bytes += r.length;
  EXPECT_LT(bytes, 2 * core::kSnapshotBlockSize);
}

// A peer of an earlier build closes the connection on a message it does
// not know: it gets the whole snapshot in parts, and is not sent changes
// again.
TEST_F(SnapshotTransferTest, APeerOfAnEarlierBuildGetsTheWholeSnapshot) {
  std::string held_digest;
  uint64_t held_size = 0;
  auto older = p2p::testing::FakePeer::start(
      io_, *sim_.host("192.0.2.4"), "192.0.2.4:7474",
      [&](const core::P2pMessage& m) -> std::optional<core::P2pMessage> {
        if (std::holds_alternative<msg::StoreManifestDelta>(m)) return std::nullopt;
        if (auto* part = std::get_if<msg::StoreManifestPart>(&m)) {
          held_digest = part->digest;
          held_size = part->total_size;
          return msg::Ack{part->owner_peer_id};
        }
        if (held_digest.empty()) return msg::ManifestNotFound{owner.peer_id};
        return msg::ManifestPart{owner.peer_id, 1, 1, held_size, held_digest, held_size, ""};
      });
  owner.state->peers().add(older->addr(), 64);
  auto deltas = [&] {
    return std::count_if(older->received().begin(), older->received().end(), [](const core::P2pMessage& m) {
      return std::holds_alternative<msg::StoreManifestDelta>(m);
    });
  };
  bool as_changes = true;
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    add_files(1, "f" + std::to_string(run));
    replicate();
    EXPECT_GT(last_push_bytes(older->addr(), as_changes), 0u);
    EXPECT_FALSE(as_changes);
    EXPECT_EQ(held_digest, core::blake3_hex(sealed()));
    EXPECT_EQ(deltas(), run == 0 ? 0 : 1);  // tried once, after the first whole
  }
  EXPECT_TRUE(last_push_bytes(keeper.addr, as_changes) > 0 && as_changes);
}

}  // namespace
}  // namespace morvane::daemon::maintenance
