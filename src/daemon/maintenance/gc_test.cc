#include "daemon/maintenance/gc.h"
#include "daemon/maintenance/store_sweep.h"

#include "core/crypto/crypto.h"
#include "core/keys/base64url.h"
#include "daemon/maintenance/peer_check.h"
#include "daemon/p2p/snapshot_store.h"
#include "daemon/maintenance/sim_nodes_test_util.h"

namespace morvane::daemon::maintenance {
namespace {

using namespace std::chrono_literals;

class GcTest : public testing::SimNodesTest {
 protected:
  bool holds(testing::SimNode& n, const std::string& id) {
    try {
      n.store().load_shard(id);
      return true;
    } catch (const core::StoreError&) {
      return false;
    }
  }
};

// Days pass on the host. The owner that runs its cycle every day stays
// fresh on the host (its membership check is its heartbeat) and keeps its
// shards past the threshold it announced; the one gone quiet loses its own.
TEST_F(GcTest, AnOwnerOnlineEveryDayKeepsItsShardsOneGoneQuietLosesThem) {
  auto& host = add_node("192.0.2.1", std::string(64, 'a'));
  auto& online = add_node("192.0.2.2", std::string(64, 'b'));
  auto& quiet = add_node("192.0.2.3", std::string(64, 'c'));
  for (auto* owner : {&online, &quiet}) {
    lists(host, *owner, 2);
    lists(*owner, host);
  }
  run(sweep_store(maintenance_deps(host.state), true));  // as the host's start-up does
  const auto kept = place_file(online, "kept", {&host}, 2, 1);
  const auto dropped = place_file(quiet, "dropped", {&host}, 2, 1);

  GcSchedule schedule;
  for (int day = 1; day <= 4; ++day) {
    clock_.advance(24h);
    run(run_peer_check(maintenance_deps(online.state)));
    run(collect_garbage_when_due(maintenance_deps(host.state), schedule));
    const bool quiet_evicted = day > 2;  // last seen more than 2 days ago
    for (const auto& s : dropped.shards) EXPECT_EQ(holds(host, s.fragment_id), !quiet_evicted) << day;
    for (const auto& s : kept.shards) EXPECT_TRUE(holds(host, s.fragment_id)) << day;
  }
  EXPECT_EQ(host.quota->count_hosted_shards(online.peer_id), 3);
  EXPECT_EQ(host.quota->count_hosted_shards(quiet.peer_id), 0);
  EXPECT_EQ(logs_.count("GC: owner cccccccccccccccc… — 3 shard(s) removed"), 1u);
  EXPECT_TRUE(logs_.has("GC: total — 3 shard(s)"));
  // "Used" is what stays hosted for others, as the running figures have it.
  const uint64_t used = host.quota->read_local_quota().used_bytes;
  EXPECT_GT(used, 0u);
  EXPECT_EQ(used, core::contributed_use(host.state->store_usage().figures()));
}

TEST_F(GcTest, EvictionCountsFilesAlreadyGoneAndSkipsOwnersWithoutARow) {
  auto& host = add_node("192.0.2.1", std::string(64, 'a'));
  host.quota->upsert_peer({std::string(64, 'd'), "192.0.2.4:7474", 100.0, 0, 0, 0, 1});
  host.quota->record_hosted_shard("d1_0", std::string(64, 'd'));  // no file
  host.quota->record_hosted_shard("e1_0", std::string(64, 'e'));  // no peers row
  host.store().store_shard("e1_0", core::Bytes(10, 1));

  const auto totals = run(collect_garbage(maintenance_deps(host.state)));
  EXPECT_EQ(totals.removed, 1u);
  EXPECT_EQ(totals.freed, 0u);
  EXPECT_EQ(host.quota->count_hosted_shards(std::string(64, 'd')), 0);
  EXPECT_EQ(host.quota->count_hosted_shards(std::string(64, 'e')), 1);
  EXPECT_NO_THROW(host.store().load_shard("e1_0"));
  EXPECT_EQ(run(collect_garbage(maintenance_deps(host.state))).removed, 0u);
}

// An owner gone quiet loses its snapshot files too, stored and on their way,
// though it hosts no shard here; an owner still seen keeps its snapshot. The
// store's figures and the usage follow.
TEST_F(GcTest, AStaleOwnersSnapshotFilesGoWithIt) {
  auto& host = add_node("192.0.2.1", std::string(64, 'a'));
  const std::string quiet(64, 'd'), seen(64, 'b');
  host.quota->upsert_peer({quiet, "192.0.2.4:7474", 100.0, 0, 0, 0, 1});
  host.quota->upsert_peer({seen, "192.0.2.5:7474", 100.0, clock_.unix_now(), 0, 0, 30});
  run(sweep_store(maintenance_deps(host.state), true));
  p2p::SnapshotStore snapshots(morvane::testing::real_env(), host.store());
  auto part = [](const std::string& owner, const std::string& body) {
    return core::p2p::StoreManifestPart{owner, 1, 1700000000, body.size(),
                                        core::blake3_hex(core::Bytes(body.begin(), body.end())), 0,
                                        core::base64url_encode(core::ByteView(
                                            reinterpret_cast<const uint8_t*>(body.data()), body.size()))};
  };
  ASSERT_EQ(snapshots.accept_part(part(quiet, "a whole snapshot")), std::nullopt);
  auto next = part(quiet, "the next one, on its way");
  next.data = next.data.substr(0, 8);  // its first six bytes
  ASSERT_EQ(snapshots.accept_part(next), std::nullopt);
  host.store().store_manifest_snapshot(seen, core::Bytes(40, 7));

  const auto totals = run(collect_garbage(maintenance_deps(host.state)));
  EXPECT_EQ(totals.snapshot_files, 4u);
  EXPECT_EQ(snapshots.owners(), std::vector<std::string>{seen});
  EXPECT_TRUE(logs_.has("GC: owner dddddddddddddddd… — 4 snapshot file(s) removed"));
  const core::StoreFigures running = host.state->store_usage().figures();
  EXPECT_EQ(running, run(sweep_store(maintenance_deps(host.state), false)).figures);
  EXPECT_EQ(running.snapshot_bytes, 40u);
  EXPECT_EQ(host.quota->read_local_quota().used_bytes, core::contributed_use(running));
}

TEST_F(GcTest, CollectionRunsOncePerPeriodAndADisabledOneStillWaitsItsTurn) {
  GcSchedule s(86400);
  EXPECT_TRUE(s.due(1'700'000'000));  // the first decision after start-up
  EXPECT_FALSE(s.due(1'700'000'000 + 86399));
  EXPECT_TRUE(s.due(1'700'000'000 + 86400));
  EXPECT_FALSE(s.due(1'600'000'000));  // a clock set back waits
  EXPECT_EQ(s.last(), 1'700'000'000 + 86400);

  auto& host = add_node("192.0.2.1", std::string(64, 'a'));
  host.quota->upsert_peer({std::string(64, 'd'), "192.0.2.4:7474", 100.0, 0, 0, 0, 1});
  host.quota->record_hosted_shard("d1_0", std::string(64, 'd'));
  host.state->config().update([](Config& c) { c.gc.enabled = false; });
  GcSchedule schedule;
  const int64_t before = clock_.unix_now();
  run(collect_garbage_when_due(maintenance_deps(host.state), schedule));
  EXPECT_GE(schedule.last(), before);
  EXPECT_LE(schedule.last(), clock_.unix_now());
  EXPECT_EQ(host.quota->count_hosted_shards(std::string(64, 'd')), 1);
}

}  // namespace
}  // namespace morvane::daemon::maintenance
