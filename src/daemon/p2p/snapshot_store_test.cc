#include "daemon/p2p/snapshot_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "core/crypto/crypto.h"
#include "core/env/fault_env.h"
#include "core/keys/base64url.h"
#include "daemon/p2p/snapshot_delta.h"
#include "testing/real_env.h"
#include "testing/temp_root.h"
#include "testing/io_counting_env.h"
#include "testing/sim_clock.h"
#include "core/env/fault_env.h"

namespace morvane::daemon::p2p {
namespace {

namespace fs = std::filesystem;
using core::env::Env;
using core::env::File;

const std::string kAlice(64, 'a');
const std::string kBob(64, 'b');

// The real file system, with two seams on incoming snapshot files: a write
// to the held owner's waits until released, and reads are counted.
class WatchedEnv final : public Env {
 public:
  explicit WatchedEnv(Env& base) : base_(base) {}

  void hold(std::string owner) { held_ = std::move(owner); }
  // Waits (a bounded time) until a held write has begun.
  bool wait_held() {
    std::unique_lock g(m_);
    return cv_.wait_for(g, std::chrono::seconds(30), [&] { return holding_; });
  }
  void release() {
    std::lock_guard g(m_);
    released_ = true;
    cv_.notify_all();
  }
  uint64_t incoming_read() const { return incoming_read_; }

  std::unique_ptr<File> open(const fs::path& p, const core::env::OpenOptions& o) override {
    auto f = base_.open(p, o);
    const std::string name = p.filename().string();
    if (!name.ends_with(".incoming")) return f;
    return std::make_unique<Watched>(*this, std::move(f), !held_.empty() && name.starts_with(held_));
  }
  void rename(const fs::path& a, const fs::path& b) override { base_.rename(a, b); }
  bool remove(const fs::path& p) override { return base_.remove(p); }
  bool create_dir(const fs::path& p, mode_t m) override { return base_.create_dir(p, m); }
  void sync_dir(const fs::path& d) override { base_.sync_dir(d); }
  std::unique_ptr<core::env::SyncGroup> begin_sync_group(const fs::path& w) override {
    return base_.begin_sync_group(w);
  }
  std::vector<std::string> list_dir(const fs::path& d) override { return base_.list_dir(d); }
  std::optional<core::env::FileInfo> stat(const fs::path& p, bool follow) override { return base_.stat(p, follow); }
  void chmod(const fs::path& p, mode_t m) override { base_.chmod(p, m); }
  void random_bytes(std::span<uint8_t> out) override { base_.random_bytes(out); }
  std::chrono::system_clock::time_point now() override { return base_.now(); }
  pid_t spawn(const core::env::SpawnOptions& o) override { return base_.spawn(o); }

 private:
  class Watched final : public File {
   public:
    Watched(WatchedEnv& env, std::unique_ptr<File> f, bool held) : env_(env), f_(std::move(f)), held_(held) {}
    size_t read(std::span<uint8_t> b) override { return counted(f_->read(b)); }
    size_t read_at(uint64_t o, std::span<uint8_t> b) override { return counted(f_->read_at(o, b)); }
    void write_all(std::span<const uint8_t> d) override { f_->write_all(d); }
    void write_at(uint64_t o, std::span<const uint8_t> d) override {
      if (held_) {
        std::unique_lock g(env_.m_);
        env_.holding_ = true;
        env_.cv_.notify_all();
        env_.cv_.wait(g, [&] { return env_.released_; });
      }
      f_->write_at(o, d);
    }
    void truncate(uint64_t s) override { f_->truncate(s); }
    uint64_t size() override { return f_->size(); }
    void sync() override { f_->sync(); }
    void chmod(mode_t m) override { f_->chmod(m); }
    void close() override { f_->close(); }
    int fd() const override { return f_->fd(); }

   private:
    size_t counted(size_t n) {
      env_.incoming_read_ += n;
      return n;
    }
    WatchedEnv& env_;
    std::unique_ptr<File> f_;
    bool held_;
  };

  Env& base_;
  std::string held_;
  std::mutex m_;
  std::condition_variable cv_;
  bool holding_ = false;
  bool released_ = false;
  std::atomic<uint64_t> incoming_read_{0};
};

class SnapshotStoreTest : public ::testing::Test {
 protected:
  SnapshotStore snapshots() { return SnapshotStore(env, store); }
  // The store's figures as a count of its files finds them.
  core::StoreFigures recount() {
    core::ShardStore fresh{env, layout, nullptr, std::make_shared<core::StoreUsage>(uint64_t{1} << 30)};
    return fresh.sweep([](std::string_view) { return false; }, 0).figures;
  }
  fs::path file_of(const std::string& owner, std::string_view suffix = "") {
    return fs::path(layout.manifest_snapshot_path(owner).string() + std::string(suffix));
  }

  morvane::testing::TempDir dir;
  core::env::NodeLayout layout = core::env::NodeLayout::under(dir.path());
  WatchedEnv env{morvane::testing::real_env()};
  std::shared_ptr<core::StoreUsage> usage = std::make_shared<core::StoreUsage>(uint64_t{1} << 30);
  core::ShardStore store{env, layout, nullptr, usage};
};

// A snapshot's parts, `size` bytes each.
struct Parts {
  Parts(const std::string& owner, std::string body, size_t size) : body(std::move(body)) {
    const std::string digest = core::blake3_hex(core::Bytes(this->body.begin(), this->body.end()));
    for (size_t at = 0; at < this->body.size(); at += size) {
      const std::string piece = this->body.substr(at, size);
      list.push_back({owner, 7, 1700000000, this->body.size(), digest, at,
                      core::base64url_encode(core::ByteView(reinterpret_cast<const uint8_t*>(piece.data()),
                                                            piece.size()))});
    }
  }
  std::string body;
  std::vector<core::p2p::StoreManifestPart> list;
};

// One owner's last part, held in its write, holds up neither another owner's
// parts nor reads of what that owner keeps; a second part of the held owner
// is refused at once rather than waiting.
TEST_F(SnapshotStoreTest, OneOwnersPartHoldsUpNoOtherOwner) {
  const Parts alice(kAlice, std::string(3000, 'x'), 2000), bob(kBob, "bob's snapshot", 8);
  ASSERT_EQ(snapshots().accept_part(alice.list[0]), std::nullopt);
  ASSERT_EQ(snapshots().accept_part(bob.list[0]), std::nullopt);
  env.hold(kAlice);
  auto held = std::async(std::launch::async, [&] { return snapshots().accept_part(alice.list[1]); });
  ASSERT_TRUE(env.wait_held());

  auto other = std::async(std::launch::async, [&] {
    auto r = snapshots().accept_part(bob.list[1]);
    return std::make_pair(r, snapshots().stored(kBob));
  });
  const bool done = other.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  const auto busy = done ? snapshots().accept_part(alice.list[1]) : std::nullopt;
  env.release();
  ASSERT_TRUE(done) << "another owner's part waited for the held one";
  const auto [accepted, kept] = other.get();
  EXPECT_EQ(accepted, std::nullopt);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->total_size, bob.body.size());
  EXPECT_EQ(busy, "Manifest snapshot busy: another part for this owner is being stored");

  EXPECT_EQ(held.get(), std::nullopt);
  const auto a = snapshots().stored(kAlice);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->digest, alice.list[0].digest);
}

// The digest follows the parts as they come: the last part reads nothing
// back. A node started afresh mid-transfer hashes what had arrived once,
// and the snapshot still lands whole and checked.
TEST_F(SnapshotStoreTest, DigestFollowsThePartsAndSurvivesARestart) {
  struct Case {
    const char* name;
    size_t restart_after;  // parts taken before the node starts afresh (0: never)
    uint64_t read_back;
  };
  const Case cases[] = {{"one run", 0, 0}, {"restart after two parts", 2, 2 * 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string owner = std::string(63, 'c') + std::to_string(c.restart_after);
    const Parts p(owner, std::string(3500, 'y') + c.name, 1000);
    auto owners = std::make_shared<SnapshotOwners>();
    const uint64_t read_before = env.incoming_read();
    for (size_t i = 0; i < p.list.size(); ++i) {
      if (c.restart_after != 0 && i == c.restart_after) owners = std::make_shared<SnapshotOwners>();
      ASSERT_EQ(SnapshotStore(env, store, owners).accept_part(p.list[i]), std::nullopt) << i;
    }
    EXPECT_EQ(env.incoming_read() - read_before, c.read_back);
    const auto kept = store.load_manifest_snapshot(owner);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), p.body);
  }
  // A snapshot whose bytes do not match the digest announced is refused and
  // leaves nothing on its way.
  Parts bad(kBob, "abcdef", 3);
  bad.list[1].data = core::base64url_encode(core::ByteView(reinterpret_cast<const uint8_t*>("xyz"), 3));
  ASSERT_EQ(snapshots().accept_part(bad.list[0]), std::nullopt);
  EXPECT_EQ(snapshots().accept_part(bad.list[1]), "Manifest snapshot does not match its digest");
  EXPECT_FALSE(fs::exists(file_of(kBob, ".incoming")));
  EXPECT_EQ(usage->figures(), recount());
}

// Every snapshot file counts in the store's figures as it is written and
// removed: parts on their way, the snapshot put in place, a transfer begun
// again, one given up when its sender went silent, an owner's whole set.
TEST_F(SnapshotStoreTest, FiguresFollowEverySnapshotFileAndStaleOnesGo) {
  store.sweep([](std::string_view) { return false; }, 0);  // counted: the figures are exact from here
  const Parts first(kAlice, std::string(5000, 'a'), 2048), second(kAlice, std::string(3000, 'b'), 2048);
  const Parts bobs(kBob, std::string(100, 'c'), 64);
  for (const auto& part : first.list) {
    ASSERT_EQ(snapshots().accept_part(part), std::nullopt);
    EXPECT_EQ(usage->figures(), recount());
  }
  ASSERT_EQ(snapshots().accept_part(second.list[0]), std::nullopt);
  EXPECT_EQ(usage->figures(), recount());
  EXPECT_EQ(usage->figures().snapshot_bytes, 5000 + 2048 + fs::file_size(file_of(kAlice, ".meta")) +
                                                 fs::file_size(file_of(kAlice, ".incoming.meta")));
  EXPECT_EQ(snapshots().incoming_size(kAlice), 2048u);
  ASSERT_EQ(snapshots().accept_part(second.list[0]), std::nullopt);  // begun again
  EXPECT_EQ(usage->figures(), recount());
  ASSERT_EQ(snapshots().accept_part(bobs.list[0]), std::nullopt);
  EXPECT_EQ(snapshots().owners(), (std::vector<std::string>{kAlice, kBob}));

  // Alice's transfer went silent two days ago; Bob's part came just now.
  const auto two_days_ago = fs::file_time_type::clock::now() - std::chrono::hours(48);
  for (const char* suffix : {".incoming", ".incoming.meta"}) fs::last_write_time(file_of(kAlice, suffix), two_days_ago);
  const int64_t a_day_ago =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() -
      kStaleIncomingSecs;
  const SnapshotRemoval stale = snapshots().remove_stale_incoming(a_day_ago);
  EXPECT_EQ(stale.files, 2u);
  EXPECT_FALSE(fs::exists(file_of(kAlice, ".incoming")));
  EXPECT_TRUE(fs::exists(file_of(kAlice)));
  EXPECT_TRUE(fs::exists(file_of(kBob, ".incoming")));
  EXPECT_EQ(usage->figures(), recount());

  const SnapshotRemoval gone = snapshots().remove_owner(kAlice);
  EXPECT_EQ(gone.files, 2u);  // the snapshot and its record
  EXPECT_EQ(gone.bytes, 5000 + stale.bytes - 2048);
  EXPECT_EQ(snapshots().owners(), std::vector<std::string>{kBob});
  EXPECT_EQ(usage->figures(), recount());
}

// A snapshot's changes go through the owner's lock and figures as parts do:
// the incoming ranges count as they come, one owner's part
// and changes refuse each other while one is being stored, and a result
// that does not add up leaves nothing counted behind.
TEST_F(SnapshotStoreTest, ChangesShareTheOwnersLockAndFigures) {
  store.sweep([](std::string_view) { return false; }, 0);
  const Parts base(kAlice, std::string(3000, 'a'), 3000);
  ASSERT_EQ(snapshots().accept_part(base.list[0]), std::nullopt);
  const std::string next = std::string(2990, 'a') + "0123456789" + "grown";
  const std::string next_digest = core::blake3_hex(core::Bytes(next.begin(), next.end()));
  auto delta = [&](uint64_t seq, bool last, std::string_view text, uint64_t at, std::string digest) {
    core::Bytes raw;
    if (!text.empty()) append_delta_range(raw, at, core::as_bytes(text));
    return core::p2p::StoreManifestDelta{kAlice, base.list[0].digest, 8, 1700000001, next.size(),
                                         std::move(digest), seq, last, core::base64url_encode(raw)};
  };

  // Changes that do not add up: refused, the incoming files gone from disk
  // and from the figures.
  ASSERT_EQ(snapshots().accept_delta(delta(0, false, "", 0, next_digest)), std::nullopt);
  EXPECT_EQ(snapshots().incoming_size(kAlice), 0u);  // only ranges are kept as they come
  EXPECT_EQ(usage->figures(), recount());
  EXPECT_EQ(snapshots().accept_delta(delta(1, true, "x", 0, next_digest)),
            "Manifest snapshot does not match its digest");
  EXPECT_EQ(snapshots().incoming_size(kAlice), 0u);
  EXPECT_EQ(usage->figures(), recount());

  ASSERT_EQ(snapshots().accept_delta(delta(0, false, "", 0, next_digest)), std::nullopt);
  EXPECT_EQ(usage->figures(), recount());
  env.hold(kAlice);
  auto held = std::async(std::launch::async,
                         [&] { return snapshots().accept_delta(delta(1, true, "0123456789grown", 2990, next_digest)); });
  ASSERT_TRUE(env.wait_held());
  const auto part_meanwhile = snapshots().accept_part(base.list[0]);
  const auto changes_meanwhile = snapshots().accept_delta(delta(0, false, "", 0, next_digest));
  env.release();
  EXPECT_EQ(part_meanwhile, std::string(kManifestBusy));
  EXPECT_EQ(changes_meanwhile, std::string(kManifestBusy));
  EXPECT_EQ(held.get(), std::nullopt);
  const auto stored = snapshots().stored(kAlice);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->digest, next_digest);
  EXPECT_EQ(stored->generation, 8u);
  const auto kept = store.load_manifest_snapshot(kAlice);
  EXPECT_EQ(std::string(kept.begin(), kept.end()), next);
  EXPECT_EQ(usage->figures(), recount());
}

std::string text_of(size_t n) {
  std::string t(n, '\0');
  for (size_t i = 0; i < n; ++i) t[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return t;
}

// Changes are checked first, then laid over the stored snapshot where it
// lies: the disk takes about the changed bytes twice (the ranges kept as
// they come, then in place), not the snapshot. A failure while they are
// laid leaves nothing offered until the next look lays them again; a
// result that does not match leaves the stored snapshot as it was.
TEST_F(SnapshotStoreTest, ChangesAreLaidWhereTheSnapshotLiesAndMendedAfterAFailure) {
  store.sweep([](std::string_view) { return false; }, 0);
  const std::string base_text = text_of(64 * 1024);
  const Parts base(kAlice, base_text, base_text.size());
  ASSERT_EQ(snapshots().accept_part(base.list[0]), std::nullopt);
  std::string digest = base.list[0].digest;
  uint64_t generation = 9;
  auto delta = [&](const std::string& next, uint64_t seq, bool last, uint64_t at, uint64_t len) {
    core::Bytes raw;
    if (len > 0) append_delta_range(raw, at, core::as_bytes(std::string_view(next).substr(at, len)));
    if (seq == 0) ++generation;
    return core::p2p::StoreManifestDelta{kAlice, digest, generation, 1700000001, next.size(),
                                         core::blake3_hex(core::as_bytes(next)), seq, last, core::base64url_encode(raw)};
  };
  auto change = [&](SnapshotStore s, const std::string& next, uint64_t at, uint64_t len) {
    const auto first = s.accept_delta(delta(next, 0, false, 0, 0));
    if (first) return first;
    return s.accept_delta(delta(next, 1, true, at, len));
  };

  std::string next = base_text;
  next.replace(30000, 100, std::string(100, '#'));
  morvane::testing::IoCountingEnv counting(env);
  ASSERT_EQ(change(SnapshotStore(counting, store), next, 30000, 100), std::nullopt);
  EXPECT_EQ(core::as_chars(store.load_manifest_snapshot(kAlice)), next);
  EXPECT_LT(counting.written_under(dir.path()), 1024u) << "a change of 100 bytes to a snapshot of 64 KiB";
  EXPECT_EQ(usage->figures(), recount());
  digest = core::blake3_hex(core::as_bytes(next));

  // Laying fails part way: refused, and the next look finishes it before
  // anything is offered.
  std::string grown = next + "tail";
  grown.replace(10, 5, "XXXXX");
  core::env::FaultInjectionEnv faults(env);
  ASSERT_EQ(SnapshotStore(faults, store).accept_delta(delta(grown, 0, false, 0, 0)), std::nullopt);
  core::Bytes raw;
  append_delta_range(raw, 10, core::as_bytes(std::string_view("XXXXX")));
  append_delta_range(raw, next.size(), core::as_bytes(std::string_view("tail")));
  auto last = delta(grown, 1, true, 0, 0);
  last.data = core::base64url_encode(raw);
  // The ranges kept, the intent, the first range laid, then the second fails.
  faults.fail_nth(core::env::FaultInjectionEnv::Op::Write, 4);
  EXPECT_NE(SnapshotStore(faults, store).accept_delta(last), std::nullopt);
  const auto stored = snapshots().stored(kAlice);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->digest, core::blake3_hex(core::as_bytes(grown)));
  EXPECT_EQ(core::as_chars(store.load_manifest_snapshot(kAlice)), grown);
  EXPECT_FALSE(fs::exists(file_of(kAlice, ".incoming")));
  EXPECT_FALSE(fs::exists(file_of(kAlice, ".incoming.meta")));
  EXPECT_EQ(usage->figures(), recount());
  digest = stored->digest;

  // Ranges out of order or that do not add up: the stored snapshot stays.
  std::string wrong = grown;
  wrong[5] = '!';
  ASSERT_EQ(snapshots().accept_delta(delta(wrong, 0, false, 0, 0)), std::nullopt);
  auto bad = delta(wrong, 1, true, 0, 0);
  core::Bytes other;
  append_delta_range(other, 5, core::as_bytes(std::string_view("?")));
  bad.data = core::base64url_encode(other);
  EXPECT_EQ(snapshots().accept_delta(bad), "Manifest snapshot does not match its digest");
  core::Bytes backwards;
  append_delta_range(backwards, 100, core::as_bytes(std::string_view("b")));
  append_delta_range(backwards, 5, core::as_bytes(std::string_view("!")));
  ASSERT_EQ(snapshots().accept_delta(delta(wrong, 0, false, 0, 0)), std::nullopt);
  auto unordered = delta(wrong, 1, true, 0, 0);
  unordered.data = core::base64url_encode(backwards);
  EXPECT_EQ(snapshots().accept_delta(unordered), "Manifest part out of range");
  EXPECT_EQ(core::as_chars(store.load_manifest_snapshot(kAlice)), grown);
  EXPECT_EQ(snapshots().stored(kAlice)->digest, digest);
  EXPECT_EQ(usage->figures(), recount());
}

// The digest of changes is carried by piece: once this process has hashed
// the stored snapshot, the next changes read only the pieces they touch
// (and the last), not the whole; a snapshot put in place whole, or one
// whose changes did not add up, is hashed whole again, and so is one not
// read whole for a day.
TEST_F(SnapshotStoreTest, TheDigestOfChangesReadsThePiecesTheyTouch) {
  constexpr uint64_t P = core::kBlake3Piece;
  std::string text = text_of(20 * P + 300);
  const Parts base(kAlice, text, text.size());
  ASSERT_EQ(snapshots().accept_part(base.list[0]), std::nullopt);
  std::string digest = base.list[0].digest;
  uint64_t generation = 1;
  morvane::testing::SimClockEnv clock(env);
  morvane::testing::IoCountingEnv counting(clock);
  const fs::path stored = file_of(kAlice);
  // Changes `at` to `with` in one range; the bytes of the stored file read.
  auto change = [&](uint64_t at, const std::string& with) {
    std::string next = text;
    next.replace(at, with.size(), with);
    core::Bytes raw;
    append_delta_range(raw, at, core::as_bytes(with));
    core::p2p::StoreManifestDelta d{kAlice, digest, ++generation, 1700000001, next.size(),
                                    core::blake3_hex(core::as_bytes(next)), 0, false, {}};
    SnapshotStore s(counting, store);
    const uint64_t before = counting.read_under(stored);
    EXPECT_EQ(s.accept_delta(d), std::nullopt);
    d.seq = 1;
    d.last = true;
    d.data = core::base64url_encode(raw);
    EXPECT_EQ(s.accept_delta(d), std::nullopt);
    EXPECT_EQ(core::as_chars(store.load_manifest_snapshot(kAlice)), next);
    text = next;
    digest = d.digest;
    return counting.read_under(stored) - before;
  };
  EXPECT_GE(change(3 * P + 10, "first"), 20 * P);  // hashed whole once
  EXPECT_LE(change(7 * P + 10, "second"), 3 * P);
  EXPECT_LE(change(12 * P - 2, "across two pieces"), 4 * P);
  const Parts again(kAlice, text, text.size());
  ASSERT_EQ(snapshots().accept_part(again.list[0]), std::nullopt);
  EXPECT_GE(change(P, "after a whole one"), 20 * P);
  clock.advance(std::chrono::hours(23));
  EXPECT_LE(change(5 * P, "within the day"), 3 * P);
  clock.advance(std::chrono::hours(2));
  EXPECT_GE(change(9 * P, "a day after the whole was read"), 20 * P);
}

// Asked what it holds, a node says the stored snapshot's record only of
// bytes it read back within a day: bytes changed on disk behind it are
// found then, and it says it holds nothing (the owner sends the whole).
TEST_F(SnapshotStoreTest, WhatIsHeldIsSaidOnlyOfBytesReadBackWithinADay) {
  constexpr uint64_t P = core::kBlake3Piece;
  const std::string text = text_of(8 * P + 300);
  const Parts base(kAlice, text, text.size());
  morvane::testing::SimClockEnv clock(env);
  morvane::testing::IoCountingEnv counting(clock);
  SnapshotStore s(counting, store);
  ASSERT_EQ(s.accept_part(base.list[0]), std::nullopt);
  const fs::path stored = file_of(kAlice);
  // Whether the record is given, and whether the stored bytes were read
  // whole to give it.
  using Answer = std::pair<bool, bool>;
  auto ask = [&] {
    const uint64_t before = counting.read_under(stored);
    const auto part = s.read_part(kAlice, UINT64_MAX);
    if (part) EXPECT_EQ(part->digest, base.list[0].digest);
    return Answer{part.has_value(), counting.read_under(stored) - before >= text.size()};
  };
  EXPECT_EQ(ask(), (Answer{true, true}));
  EXPECT_EQ(ask(), (Answer{true, false}));
  {
    std::fstream f(stored, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(3 * P + 7);
    f.put(text[3 * P + 7] == '#' ? '%' : '#');
  }
  clock.advance(std::chrono::hours(23));
  EXPECT_EQ(ask(), (Answer{true, false}));
  clock.advance(std::chrono::hours(2));
  EXPECT_EQ(ask(), (Answer{false, true}));
  // Parts of it are still served to a recovery, which checks the whole.
  EXPECT_TRUE(s.read_part(kAlice, 0));
}

// A snapshot replacing another of the same size, cut off at each step of
// putting it in place (a failed rename, then a power cut): the record kept
// never names bytes the file does not hold, so the owner never takes for
// held what a recovery would refuse.
TEST_F(SnapshotStoreTest, ARecordNeverNamesBytesItsFileDoesNotHold) {
  using Op = core::env::FaultInjectionEnv::Op;
  for (int cut = 1; cut <= 3; ++cut) {
    SCOPED_TRACE(cut);
    morvane::testing::TempDir here;
    const auto node = core::env::NodeLayout::under(here.path());
    core::env::FaultInjectionEnv faulty(morvane::testing::real_env());
    auto stored_now = [&] {
      core::ShardStore s{faulty, node, nullptr, nullptr};
      return SnapshotStore(faulty, s);
    };
    const Parts old_one(kAlice, std::string(3000, 'o'), 3000), new_one(kAlice, std::string(3000, 'n'), 3000);
    ASSERT_EQ(stored_now().accept_part(old_one.list[0]), std::nullopt);
    faulty.fail_nth(Op::Rename, cut);
    try {
      (void)stored_now().accept_part(new_one.list[0]);
    } catch (const std::exception&) {
      // a failure on the way is what is being tried
    }
    faulty.crash();
    const auto record = stored_now().stored(kAlice);
    ASSERT_TRUE(record);
    if (record->digest.empty()) continue;  // a file without its record: nothing claimed
    const auto kept = core::ShardStore{faulty, node, nullptr, nullptr}.load_manifest_snapshot(kAlice);
    EXPECT_EQ(record->digest, core::blake3_hex(kept));
  }
}

}  // namespace
}  // namespace morvane::daemon::p2p
