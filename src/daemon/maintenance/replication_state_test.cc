#include "daemon/maintenance/replication_state.h"

#include <gtest/gtest.h>

namespace morvane::daemon::maintenance {
namespace {

using std::chrono::seconds;
using Strings = std::vector<std::string>;

const Strings kPeers{"192.0.2.1:4001", "192.0.2.2:4001"};

TEST(ManifestReplicationTracker, SendsEachChangeOncePerPeerAndBacksOffAfterFailures) {
  ManifestReplicationTracker t({seconds(30), seconds(10), seconds(40)});
  const auto t0 = std::chrono::steady_clock::time_point{} + seconds(1000);
  EXPECT_TRUE(t.due(kPeers, t0).empty());  // nothing built yet
  EXPECT_TRUE(t.state(kPeers, 5).pending);

  EXPECT_TRUE(t.changed_since_snapshot(5));
  EXPECT_EQ(t.begin_snapshot(5, 1700000000).generation, 1u);
  EXPECT_FALSE(t.changed_since_snapshot(5));
  EXPECT_EQ(t.due(kPeers, t0), kPeers);
  t.pushed(kPeers[0], t0, 1700000000);
  t.push_failed(kPeers[1], t0, "No space: 0 B / 0 B used — 0 B available, 4 MiB asked");
  EXPECT_EQ(t.state(kPeers, 5), (ManifestReplicationState{1700000000, 1, 2, true}));
  // Why a peer lacks it is kept for the status until a push succeeds.
  using Misses = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(t.failures(kPeers), (Misses{{kPeers[1], "No space: 0 B / 0 B used — 0 B available, 4 MiB asked"}}));
  EXPECT_TRUE(t.failures({kPeers[0]}).empty());

  // The one that holds it is not asked again; the failed one waits its
  // back-off (10 s, then 20 s, capped at 40 s).
  EXPECT_TRUE(t.due(kPeers, t0 + seconds(9)).empty());
  EXPECT_EQ(t.due(kPeers, t0 + seconds(10)), Strings{kPeers[1]});
  t.push_failed(kPeers[1], t0 + seconds(10));
  EXPECT_TRUE(t.due(kPeers, t0 + seconds(29)).empty());
  EXPECT_EQ(t.due(kPeers, t0 + seconds(30)), Strings{kPeers[1]});
  for (int i = 0; i < 5; ++i) t.push_failed(kPeers[1], t0 + seconds(30));
  EXPECT_TRUE(t.due(kPeers, t0 + seconds(69)).empty());
  EXPECT_EQ(t.due(kPeers, t0 + seconds(70)), Strings{kPeers[1]});
  t.pushed(kPeers[1], t0 + seconds(70), 1700000000);
  EXPECT_EQ(t.state(kPeers, 5), (ManifestReplicationState{1700000000, 2, 2, false}));
  EXPECT_TRUE(t.failures(kPeers).empty());

  // A change reaches a peer no sooner than the interval after its last push.
  EXPECT_TRUE(t.changed_since_snapshot(6));
  EXPECT_EQ(t.begin_snapshot(6, 1700000080).generation, 2u);
  EXPECT_EQ(t.state(kPeers, 6).peers_reached, 0u);
  EXPECT_EQ(t.due(kPeers, t0 + seconds(31)), Strings{kPeers[0]});
  EXPECT_EQ(t.due(kPeers, t0 + seconds(100)), kPeers);
}

// What every listed peer holds decides what may be removed: nothing until
// each has acknowledged a snapshot of this run, then the lowest generation
// among them; a peer taken off the list no longer counts, and an empty list
// holds nothing back. A seeded generation (the manifest's record after a
// restart) numbers the next snapshot above it. A snapshot the interval holds
// back names the moment it may go.
TEST(ManifestReplicationTracker, AcknowledgedByAllAndNextAttempt) {
  ManifestReplicationTracker t({seconds(30), seconds(10), seconds(40)});
  const auto t0 = std::chrono::steady_clock::time_point{} + seconds(1000);
  EXPECT_EQ(t.acked_by_all({}), UINT64_MAX);
  EXPECT_EQ(t.acked_by_all(kPeers), 0u);
  t.seed_generation(41);
  t.seed_generation(12);  // never backwards
  EXPECT_EQ(t.begin_snapshot(1, 100).generation, 42u);
  EXPECT_EQ(t.next_attempt(kPeers, false), std::nullopt) << "never tried: due now, no wait";
  t.pushed(kPeers[0], t0, 1);
  EXPECT_EQ(t.acked_by_all(kPeers), 0u) << "the second has none";
  EXPECT_EQ(t.acked_by_all({kPeers[0]}), 42u);
  t.push_failed(kPeers[1], t0);
  EXPECT_EQ(t.next_attempt(kPeers, false), t0 + seconds(10)) << "the back-off of the one lacking it";
  t.pushed(kPeers[1], t0 + seconds(10), 2);
  EXPECT_EQ(t.acked_by_all(kPeers), 42u);
  EXPECT_EQ(t.next_attempt(kPeers, false), std::nullopt) << "both hold the current one";
  EXPECT_EQ(t.next_attempt(kPeers, true), t0 + seconds(30)) << "a change waits for the first interval to end";
  t.begin_snapshot(2, 200);
  t.pushed(kPeers[0], t0 + seconds(30), 3);
  EXPECT_EQ(t.acked_by_all(kPeers), 42u) << "the lowest of the list";
  EXPECT_EQ(t.next_attempt(kPeers, false), t0 + seconds(40));
  t.forget_peers();
  EXPECT_EQ(t.acked_by_all(kPeers), 0u) << "the manifest was replaced";
}

TEST(ManifestReplicationTracker, ARestoreSettlesOnlyWhenEveryPeerHoldsNothingNewer) {
  struct Case {
    const char* name;
    std::optional<SnapshotMark> first, second;  // what each peer reports
    bool report_second;
    bool settled;
    bool second_newer;
  };
  const SnapshotMark restored{7, 1000};
  const Case cases[] = {
      {"both older or equal", SnapshotMark{5, 900}, SnapshotMark{7, 1000}, true, true, false},
      {"none stored", std::nullopt, std::nullopt, true, true, false},
      {"one not heard from", SnapshotMark{5, 900}, std::nullopt, false, false, false},
      {"one newer", SnapshotMark{5, 900}, SnapshotMark{9, 1200}, true, false, true},
      {"same generation taken later", SnapshotMark{5, 900}, SnapshotMark{7, 1100}, true, false, true},
      {"stored by a single message", SnapshotMark{5, 900}, SnapshotMark{0, 0}, true, true, false},
  };
  for (const auto& c : cases) {
    ManifestReplicationTracker t;
    EXPECT_TRUE(t.restore_settled(kPeers)) << c.name;
    t.restored(restored);
    EXPECT_FALSE(t.restore_settled(kPeers)) << c.name;
    t.peer_holds(kPeers[0], c.first);
    if (c.report_second) t.peer_holds(kPeers[1], c.second);
    EXPECT_EQ(t.restore_settled(kPeers), c.settled) << c.name;
    EXPECT_EQ(t.holds_newer(kPeers[1]), c.second_newer) << c.name;
    // The node's next snapshot continues past the restored one and past
    // any a peer reported (they all came from this node), and is pushed
    // neither over a newer one nor to a peer not heard from.
    uint64_t used = restored.generation;
    if (c.first) used = std::max(used, c.first->generation);
    if (c.report_second && c.second) used = std::max(used, c.second->generation);
    EXPECT_EQ(t.begin_snapshot(1, 2000).generation, used + 1) << c.name;
    const auto due = t.due(kPeers, std::chrono::steady_clock::time_point{});
    EXPECT_EQ(std::find(due.begin(), due.end(), kPeers[1]) != due.end(), c.report_second && !c.second_newer)
        << c.name;
    EXPECT_EQ(t.reported(kPeers[1]), c.report_second) << c.name;
  }
}

// When a peer's changes go: small ones at once, larger ones once the data
// stored since pays for them, all of them once the load settles or they
// have waited the longest wait.
TEST(ChangesPace, ChangesGoWhenSmallPaidSettledOrWaitedLongEnough) {
  const ChangesPace pace{1.5, 1000, seconds(600)};
  const auto t0 = std::chrono::steady_clock::time_point{} + seconds(1000);
  struct Case {
    const char* what;
    uint64_t bytes;
    uint64_t data_since;
    bool settled;
    std::optional<std::chrono::steady_clock::time_point> held_since;
    bool go;
  };
  const Case cases[] = {
      {"small, no data", 1000, 0, false, std::nullopt, true},
      {"above the allowance, no data", 1001, 0, false, std::nullopt, false},
      {"paid by the data since", 4000, 2000, false, std::nullopt, true},
      {"not quite paid", 4001, 2000, false, t0 - seconds(10), false},
      {"the load settled", 1u << 30, 0, true, t0 - seconds(10), true},
      {"waited almost the longest wait", 1u << 30, 0, false, t0 - seconds(599), false},
      {"waited the longest wait", 1u << 30, 0, false, t0 - seconds(600), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(changes_go(pace, {c.bytes, c.data_since, c.settled, c.held_since, t0}), c.go) << c.what;
  }
}

// The tracker's side: the data counted since a peer's snapshot, when the
// load settles, and whether a run may skip building because every ready
// peer would wait.
TEST(ManifestReplicationTracker, CountsDataAndTellsWhenEveryReadyPeerWaits) {
  ManifestReplicationTracker t({seconds(30), seconds(30), seconds(60)});
  const ChangesPace pace{1.5, 1000, seconds(600)};
  const auto t0 = std::chrono::steady_clock::time_point{} + seconds(1000);
  t.note_data(50, 123456, t0);  // the baseline: not counted, not a load
  EXPECT_EQ(t.data_total(), 0u);
  EXPECT_TRUE(t.data_settled(t0));
  t.begin_snapshot(1, 1700000000);
  t.set_built(BuiltSnapshot{1, 1700000000, 100, "d1", 50, t.data_total()});
  for (const auto& p : kPeers) t.pushed(p, t0, 1700000000);

  t.note_data(60, 5000, t0 + seconds(30));
  EXPECT_EQ(t.data_total(), 5000u);
  EXPECT_FALSE(t.data_settled(t0 + seconds(59)));
  t.begin_snapshot(2, 1700000030);
  const BuiltSnapshot second{2, 1700000030, 100, "d2", 60, t.data_total()};
  t.set_built(second);
  EXPECT_EQ(t.data_since(kPeers[0], second), 5000u);
  EXPECT_EQ(t.acked_digests(kPeers), (Strings{"d1", "d1"}));

  // Both held with changes of 20,000 bytes: 1,000 + 1.5 x 5,000 does not
  // pay for them.
  EXPECT_FALSE(t.all_ready_held(kPeers, t0 + seconds(30), pace));
  for (const auto& p : kPeers) t.held(p, t0 + seconds(30), 20000);
  EXPECT_TRUE(t.all_ready_held(kPeers, t0 + seconds(45), pace));
  t.note_data(70, 8000, t0 + seconds(60));  // 13,000 since: 20,500 allowed
  EXPECT_FALSE(t.all_ready_held(kPeers, t0 + seconds(60), pace));
  EXPECT_EQ(t.held_since(kPeers[0]), t0 + seconds(30));
  // Settled after an interval without new data; past the longest wait.
  t.held(kPeers[0], t0 + seconds(60), 1u << 30);
  t.held(kPeers[1], t0 + seconds(60), 1u << 30);
  EXPECT_TRUE(t.all_ready_held(kPeers, t0 + seconds(89), pace));
  EXPECT_FALSE(t.all_ready_held(kPeers, t0 + seconds(90), pace));
  t.note_data(80, 1, t0 + seconds(610));  // settles at 640
  EXPECT_TRUE(t.all_ready_held(kPeers, t0 + seconds(629), pace));
  EXPECT_FALSE(t.all_ready_held(kPeers, t0 + seconds(630), pace));  // 600 s since first held

  // A push clears the hold and moves the peer's base.
  t.pushed(kPeers[0], t0 + seconds(630), 1700000630);
  EXPECT_EQ(t.held_since(kPeers[0]), std::nullopt);
  EXPECT_EQ(t.data_since(kPeers[0], second), 0u);
  EXPECT_EQ(t.acked_digests(kPeers), (Strings{"d2", "d1"}));
}

// The status's word on the copy: pending from any change to the manifest
// until every listed peer holds a copy with it, whatever holds the copy back
// (the interval, the pace, a back-off, queued files left out), and while a
// copy names a file's version before because the latest is only here; the
// age is that of the newest contents every peer holding a copy holds.
TEST(ManifestReplicationTracker, PendingHoldsFromAnyChangeUntilEveryPeerHoldsIt) {
  ManifestReplicationTracker t({seconds(30), seconds(30), seconds(60)});
  const auto t0 = std::chrono::steady_clock::time_point{} + seconds(1000);
  auto build = [&](uint64_t mark, int64_t at, uint64_t queued = 0, uint64_t held = 0) {
    const auto m = t.begin_snapshot(mark, at);
    BuiltSnapshot s{m.generation, m.created_at, 100, "d" + std::to_string(mark), int64_t(mark), 0, queued, held};
    t.set_built(s);
    return s;
  };
  const BuiltSnapshot first = build(5, 1700000000);
  for (const auto& p : kPeers) t.pushed(p, first, t0);
  EXPECT_EQ(t.state(kPeers, 5), (ManifestReplicationState{1700000000, 2, 2, false}));
  // A change the interval holds back: the peers hold the last copy, not it.
  EXPECT_EQ(t.state(kPeers, 6), (ManifestReplicationState{1700000000, 2, 2, true, true}));

  const BuiltSnapshot second = build(7, 1700000100);
  t.pushed(kPeers[0], second, t0 + seconds(30));
  t.held(kPeers[1], t0 + seconds(30), 1u << 30);  // its changes wait for the pace
  EXPECT_EQ(t.state(kPeers, 7), (ManifestReplicationState{1700000000, 1, 2, true}));
  t.pushed(kPeers[1], second, t0 + seconds(40));
  EXPECT_EQ(t.state(kPeers, 7), (ManifestReplicationState{1700000100, 2, 2, false}));
  EXPECT_EQ(t.state({}, 7), (ManifestReplicationState{0, 0, 0, false}));

  // A copy without the queued files lacks their changes.
  const BuiltSnapshot third = build(8, 1700000200, 1);
  for (const auto& p : kPeers) t.pushed(p, third, t0 + seconds(80));
  EXPECT_EQ(t.state(kPeers, 8), (ManifestReplicationState{1700000200, 2, 2, true, false, 1, 0}));
  // Nor does a copy that names a replaced file's version before: the new
  // version lives only on this machine.
  const BuiltSnapshot held = build(11, 1700000250, 0, 1);
  for (const auto& p : kPeers) t.pushed(p, held, t0 + seconds(100));
  EXPECT_EQ(t.state(kPeers, 11), (ManifestReplicationState{1700000250, 2, 2, true, false, 0, 1}));

  // A push that ends after the next snapshot was built acknowledges what
  // was sent, not the newer one: that one still goes, and removals wait.
  const BuiltSnapshot fourth = build(9, 1700000300);
  build(10, 1700000310);
  t.pushed(kPeers[0], fourth, t0 + seconds(120));
  EXPECT_EQ(t.acked_by_all({kPeers[0]}), fourth.generation);
  EXPECT_EQ(t.due({kPeers[0]}, t0 + seconds(200)), Strings{kPeers[0]});
  EXPECT_EQ(t.state({kPeers[0]}, 10).peers_reached, 0u);
}

// After a restore the peers that hold the restored snapshot hold what the
// manifest is, from the moment they say so: counted as reached (the status
// and the check agree with the recovery), not sent it again when a
// snapshot of the same contents is built for the others; removals still
// wait for a copy this node sent. A peer holding a newer copy is named.
TEST(ManifestReplicationTracker, PeersHoldingTheRestoredSnapshotHoldTheManifest) {
  const SnapshotMark restored{7, 1000};
  const auto t0 = std::chrono::steady_clock::time_point{} + seconds(1000);
  const Strings three{kPeers[0], kPeers[1], "192.0.2.3:4001"};
  ManifestReplicationTracker t({seconds(30), seconds(30), seconds(60)});
  t.restored(restored, RestoredCopy{42, 30});
  t.peer_holds(three[0], restored);
  t.peer_holds(three[1], SnapshotMark{5, 900});
  t.peer_holds(three[2], SnapshotMark{9, 1200});
  EXPECT_EQ(t.newer_peers(three), (std::vector<std::pair<std::string, SnapshotMark>>{{three[2], {9, 1200}}}));
  t.adopt_restored(42);
  EXPECT_EQ(t.state(three, 42), (ManifestReplicationState{1000, 1, 3, true}));
  EXPECT_EQ(t.reached_files_upto(), 30);
  EXPECT_EQ(t.acked_by_all({three[0]}), 0u);
  EXPECT_FALSE(t.changed_since_snapshot(42));

  const auto m = t.begin_snapshot(43, 1000, /*same_contents=*/true);
  t.set_built(BuiltSnapshot{m.generation, m.created_at, 100, "d", 30, 0, 0});
  EXPECT_EQ(t.due(three, t0), Strings{three[1]}) << "neither the holder of the restored one nor the newer";
  t.pushed(three[1], *t.built(), t0);
  EXPECT_EQ(t.state({three[0], three[1]}, 43), (ManifestReplicationState{1000, 2, 2, false}));
  EXPECT_EQ(t.acked_by_all({three[0], three[1]}), 0u);

  // A change goes to every peer.
  t.begin_snapshot(44, 1100);
  EXPECT_EQ(t.due({three[0], three[1]}, t0 + seconds(30)), (Strings{three[0], three[1]}));

  // Changed since the restore (the location step, a new file): the holders
  // of the restored copy still hold a copy naming its files, not the latest.
  ManifestReplicationTracker changed;
  changed.restored(restored, RestoredCopy{42, 30});
  changed.peer_holds(three[0], restored);
  changed.adopt_restored(50);
  EXPECT_EQ(changed.state({three[0]}, 50), (ManifestReplicationState{1000, 0, 1, true, true}));
  EXPECT_EQ(changed.reached_files_upto(), 30);
  EXPECT_TRUE(changed.changed_since_snapshot(50));

  // Read back from the manifest's record, the installed copy is not known.
  ManifestReplicationTracker later;
  later.restored(restored);
  later.peer_holds(three[0], restored);
  later.adopt_restored(42);
  EXPECT_EQ(later.state({three[0]}, 42), (ManifestReplicationState{0, 0, 1, true, true}));
  EXPECT_EQ(later.reached_files_upto(), std::nullopt);
}

}  // namespace
}  // namespace morvane::daemon::maintenance
