/*
 * Runs whole peer-check passes between simulated nodes and judges each by its log lines and by the
 * peer's row in the owner's quota store. Each test first sets who lists whom and where shards lie,
 * then runs the check from the owner's side. The first test runs three passes over the same nodes,
 * so its scores and log counts build on one another and the order of its steps matters.
 */
#include "daemon/maintenance/peer_check.h"

#include "daemon/maintenance/sim_nodes_test_util.h"
#include "daemon/node/wiring.h"
#include "daemon/pipeline/pipeline.h"

namespace morvane::daemon::maintenance {
namespace {

class PeerCheckTest : public testing::SimNodesTest {
 protected:
  PeerCheckTest()
      : owner(add_node("192.0.2.1", std::string(64, 'a'))), host(add_node("192.0.2.2", std::string(64, 'b'))) {}

  void check() { run(run_peer_check(maintenance_deps(owner.state))); }
  // Returns a copy, so call it again after each pass. With no row for the host it records a test
  // failure and returns a default record, and the test goes on.
  core::PeerRecord host_row() {
    for (const auto& r : owner.quota->list_peers())
      if (r.addr == host.addr) return r;
    ADD_FAILURE() << "no row for the host";
    return {};
  }

  testing::SimNode& owner;
  testing::SimNode& host;
};

TEST_F(PeerCheckTest, AnHonestHolderPassesAndACorruptedShardIsCaught) {
  lists(host, owner);
  lists(owner, host);
  // Two data and one parity shard, all on the host: the three assigned shards the log line below
  // reports.
  const auto file = place_file(owner, "dir/f", {&host}, 2, 1);
  // Moves the time on so that a refreshed last_seen differs from one set during setup.
  clock_.advance(std::chrono::hours(1));
  check();
  EXPECT_TRUE(logs_.has("Peer check [" + host.addr + "]: admitted ✓"));
  EXPECT_TRUE(logs_.has("(3 shard(s) assigned)"));  // files inside directories count
  EXPECT_TRUE(logs_.has("Peer check [" + host.addr + "]: challenge passed ✓"));
  EXPECT_EQ(host_row().last_seen, clock_.unix_now());
  EXPECT_EQ(host_row().reliability_score, 100.0);

  // Every shard altered in place: whichever is asked, its bytes differ.
  for (const auto& s : file.shards) {
    auto bytes = host.store().load_shard(s.fragment_id);
    // XOR with a nonzero value changes every byte; applying it a second time would restore the
    // shard.
    for (auto& b : bytes) b ^= 0x5a;
    host.store().store_shard(s.fragment_id, bytes);
  }
  check();
  EXPECT_EQ(logs_.count("challenge FAILED — penalizing 5%"), 1u);
  EXPECT_EQ(host_row().reliability_score, 95.0);

  // Gone altogether: the holder refuses, which costs the same.
  for (const auto& s : file.shards) host.store().delete_shard(s.fragment_id);
  check();
  EXPECT_TRUE(logs_.has("Challenge to " + host.addr + " failed: Store error: Shard not found"));
  EXPECT_EQ(logs_.count("challenge FAILED — penalizing 5%"), 2u);
  // The penalty multiplies the current score: 100 * 0.95 = 95, then 95 * 0.95 = 90.25.
  EXPECT_DOUBLE_EQ(host_row().reliability_score, 90.25);
}

TEST_F(PeerCheckTest, APeerThatDroppedThisNodeIsAskedToAddItAgainThenChallenged) {
  // Only this direction is set up, so the host starts without the owner in its list.
  lists(owner, host);
  place_file(owner, "f", {&host}, 2, 1);
  check();
  EXPECT_TRUE(logs_.has("Peer check [" + host.addr + "]: not in peer list — re-registering"));
  EXPECT_TRUE(logs_.has("Peer check [" + host.addr + "]: re-registration succeeded"));
  EXPECT_TRUE(host.state->peers().contains(owner.addr));
  EXPECT_TRUE(logs_.has("challenge passed ✓"));
}

TEST_F(PeerCheckTest, NothingToJudgeLeavesThePeerAlone) {
  auto& quiet = add_node("192.0.2.3", std::string(64, 'c'));
  sim_.host("192.0.2.9");  // up, nothing listening
  owner.state->peers().restore({"127.0.0.1:7474", "192.0.2.9:7474", quiet.addr, host.addr}, {});
  for (const auto* addr : {&quiet.addr, &host.addr}) {
    // Score 80 and last_seen 5 make either outcome visible: a penalty would leave 76, a pass the
    // current clock time.
    owner.quota->upsert_peer({*addr, *addr, 80.0, 5, 0, 0, 180});
  }
  lists(quiet, owner);
  lists(host, owner);
  place_file(owner, "f", {&host}, 2, 1);
  // The owner lost its cached chunk and keeps no copy of the shards: there
  // is nothing to compare an answer with, which is not the holder's fault.
  owner.store().delete_local_chunk(owner.manifest->get_file("f").chunks[0].chunk_id);
  check();
  EXPECT_TRUE(logs_.has("Peer check: invalid address format for 127.0.0.1:7474 — skipping"));
  EXPECT_TRUE(logs_.has("Peer check [192.0.2.9:7474]: unreachable (Connect to 192.0.2.9:7474: "));
  EXPECT_TRUE(logs_.has("Peer check [" + quiet.addr + "]: no shards assigned — skipping challenge"));
  EXPECT_TRUE(logs_.has("Peer check [" + host.addr + "]: no verified copy of shard"));
  EXPECT_TRUE(logs_.has("Peer check: cycle complete"));
  for (const auto& r : owner.quota->list_peers()) {
    EXPECT_EQ(r.reliability_score, 80.0) << r.addr;
    EXPECT_EQ(r.last_seen, 5) << r.addr;
  }
}

}  // namespace
}  // namespace morvane::daemon::maintenance
