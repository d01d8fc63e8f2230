#include "daemon/maintenance/replication.h"

#include "core/db/manifest_snapshot.h"
#include "core/protocol/checks.h"
#include "daemon/maintenance/sim_nodes_test_util.h"
#include "daemon/p2p/requests.h"

namespace morvane::daemon::maintenance {
namespace {

namespace msg = core::p2p;
using namespace std::chrono_literals;

class ReplicationTest : public testing::SimNodesTest {
 protected:
  ReplicationTest()
      : owner(add_node("192.0.2.1", std::string(64, 'a'))), keeper(add_node("192.0.2.2", std::string(64, 'b'))) {
    lists(keeper, owner);
    lists(owner, keeper);
    session_key.fill(0x42);
  }

  void add_files(int n, const std::string& prefix) {
    for (int i = 0; i < n; ++i) {
      owner.manifest->insert_file(
          core::FileRecord{prefix + std::to_string(i), 1, std::string(64, '0'), 1, std::nullopt, {}, {}});
    }
  }
  std::optional<core::Bytes> kept_snapshot() {
    try {
      return keeper.store().load_manifest_snapshot(owner.peer_id);
    } catch (const core::StoreError&) {
      return std::nullopt;
    }
  }

  testing::SimNode& owner;
  testing::SimNode& keeper;
  core::Key session_key{};
};

// What the owner's recovery does: fetch the snapshot back from the peer,
// open it with the session key and the database with the manifest key.
TEST_F(ReplicationTest, AReplicatedManifestIsRecoveredFromThePeer) {
  add_files(3, "f");
  run(replicate_manifest(maintenance_deps(owner.state)));
  EXPECT_TRUE(logs_.has("[manifest] session key not set — skipping replication until mount"));
  EXPECT_FALSE(kept_snapshot());

  owner.state->session_key().set(session_key);
  run(replicate_manifest(maintenance_deps(owner.state)));
  EXPECT_TRUE(logs_.has("[manifest] snapshot pushed to " + keeper.addr));
  const auto first = kept_snapshot();
  ASSERT_TRUE(first);

  // Committed (still in the journal) just before the next run: in the copy.
  add_files(1, "late");
  run(replicate_manifest(maintenance_deps(owner.state)));
  const core::P2pMessage fetch{msg::FetchManifest{owner.peer_id}};
  auto reply = run(p2p::exchange_direct(owner.state->network.get(), keeper.addr, fetch, 1s));
  ASSERT_TRUE(reply.ok()) << reply.failure;
  auto* snapshot = std::get_if<msg::ManifestSnapshot>(&*reply.value);
  ASSERT_NE(snapshot, nullptr);
  EXPECT_NE(core::Bytes(snapshot->snapshot.begin(), snapshot->snapshot.begin() + 12),
            core::Bytes(first->begin(), first->begin() + 12));  // a fresh nonce each run

  const auto plain = core::open_manifest_snapshot(snapshot->snapshot, session_key);
  const auto file = owner.node->dir() / "recovered.db";
  morvane::testing::real_env().write_new_file(file, std::string(plain.begin(), plain.end()), 0600);
  auto recovered = core::open_manifest(file, std::string_view(kManifestKey));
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

TEST_F(ReplicationTest, ASnapshotTooLargeForOneFrameIsAnErrorOnEveryRun) {
  owner.state->session_key().set(session_key);
  // About 10 MB of file rows: each byte of it takes over three characters in
  // a frame, beyond the 32 MiB a peer reads.
  owner.manifest->execute_batch(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2400) "
      "INSERT INTO files (virtual_path, real_size, blake3_hash, upload_date) "
      "SELECT 'big' || i || hex(randomblob(2000)), 1, '', 1 FROM n;");
  run(replicate_manifest(maintenance_deps(owner.state)));
  run(replicate_manifest(maintenance_deps(owner.state)));
  EXPECT_EQ(logs_.count("[manifest] snapshot cannot be replicated"), 2u);
  EXPECT_FALSE(kept_snapshot());
}

}  // namespace
}  // namespace morvane::daemon::maintenance
