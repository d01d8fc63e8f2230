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
  EXPECT_TRUE(t.state().pending);

  EXPECT_TRUE(t.changed_since_snapshot(5));
  EXPECT_EQ(t.begin_snapshot(5, 1700000000).generation, 1u);
  EXPECT_FALSE(t.changed_since_snapshot(5));
  EXPECT_EQ(t.due(kPeers, t0), kPeers);
  t.pushed(kPeers[0], t0, 1700000001);
  t.push_failed(kPeers[1], t0, "No space: 0 B / 0 B used — 0 B available, 4 MiB asked");
  EXPECT_EQ(t.state(), (ManifestReplicationState{1700000001, 1, 2, true}));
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
  t.pushed(kPeers[1], t0 + seconds(70), 1700000070);
  EXPECT_EQ(t.state(), (ManifestReplicationState{1700000070, 2, 2, false}));
  EXPECT_TRUE(t.failures(kPeers).empty());

  // A change reaches a peer no sooner than the interval after its last push.
  EXPECT_TRUE(t.changed_since_snapshot(6));
  EXPECT_EQ(t.begin_snapshot(6, 1700000080).generation, 2u);
  EXPECT_EQ(t.state().peers_reached, 0u);
  EXPECT_EQ(t.due(kPeers, t0 + seconds(31)), Strings{kPeers[0]});
  EXPECT_EQ(t.due(kPeers, t0 + seconds(100)), kPeers);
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
    // The node's next snapshot continues past the restored one, and is
    // pushed neither over a newer one nor to a peer not heard from.
    EXPECT_EQ(t.begin_snapshot(1, 2000).generation, 8u) << c.name;
    const auto due = t.due(kPeers, std::chrono::steady_clock::time_point{});
    EXPECT_EQ(std::find(due.begin(), due.end(), kPeers[1]) != due.end(), c.report_second && !c.second_newer)
        << c.name;
    EXPECT_EQ(t.reported(kPeers[1]), c.report_second) << c.name;
  }
}

}  // namespace
}  // namespace morvane::daemon::maintenance
