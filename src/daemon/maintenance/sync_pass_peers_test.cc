#include "daemon/maintenance/sync_pass.h"

#include "daemon/maintenance/sim_nodes_test_util.h"

namespace morvane::daemon::maintenance {
namespace {

class SyncPassPeers : public testing::SimNodesTest {};

// The pass checks many files at once; their challenges to one holder stay
// within what its listener admits from one address, so no shard of a file
// that is whole is taken for missing and repaired.
TEST_F(SyncPassPeers, ChecksOfManyFilesAtOnceStayWithinAHoldersConnections) {
  auto& owner = add_node("192.0.2.1", std::string(64, 'a'));
  auto& holder = add_node("192.0.2.2", std::string(64, 'b'));
  lists(owner, holder);
  lists(holder, owner);
  for (int i = 0; i < 24; ++i) place_file(owner, "f" + std::to_string(i), {&holder}, 10, 4);

  run(run_sync_pass(maintenance_deps(owner.state)));
  const std::string log = logs_.text();
  EXPECT_EQ(log.find("connection limit"), std::string::npos);
  EXPECT_EQ(log.find("repaired shard"), std::string::npos);
  EXPECT_NE(log.find("Sync: checking 24 file(s)"), std::string::npos);
}

}  // namespace
}  // namespace morvane::daemon::maintenance
