#include "daemon/routes/check_routes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/db/quota_db.h"
#include "core/db/shard_location.h"
#include "daemon/routes/routes_test_util.h"

namespace morvane::daemon {
namespace {

using testing::file_record;

class CheckRoutesTest : public ::testing::Test, public testing::ServedNode {};

// Shards on this machine, whether kept here or by another node it runs,
// are lost with it, and so is every file while no manifest copy has reached
// a peer: the report counts a file recoverable only when both outlive this
// machine, says why for the others, and names the peer machines that could
// take shards.
TEST_F(CheckRoutesTest, CountsFilesRecoverableWithoutThisMachine) {
  const std::string same = "127.0.0.1:7475";
  const std::string other1 = "198.51.100.1:7474", other2 = "198.51.100.2:7474";
  manifest().insert_file(file_record("local.txt", "aa01", {"local", "local", "local", "local"}));
  manifest().insert_file(file_record("same.txt", "bb01", {"local", "local", same, other1}));
  manifest().insert_file(file_record("spread.txt", "cc01", {"local", "local", other1, other2}));
  for (const std::string& p : {same, other1, std::string("198.51.100.1:7475"), other2}) {
    deps().peers.add(p, SIZE_MAX);
  }
  serve();

  auto report = nlohmann::json::parse(call("GET", "/files/check").body);
  EXPECT_EQ(report["recoverable_files"], 0);
  EXPECT_EQ(report["unrecoverable"], nlohmann::json::parse(R"([{"reason":"this_machine","files":2},)"
                                                           R"({"reason":"manifest_not_on_peer","files":1}])"));
  EXPECT_EQ(report["machine_loss_files"], 2);
  EXPECT_EQ(report["peer_machines"], 2);   // 198.51.100.1 (two nodes) and .2
  EXPECT_EQ(report["machines_needed"], 3);  // 10 + 4: four shards a machine, ten elsewhere
  EXPECT_EQ(report["manifest"]["last_reached_at"], 0);
  EXPECT_EQ(report["manifest"]["files"], 3);

  // A snapshot over these files reaches one peer of four.
  auto& tracker = deps().sync.replication;
  const auto now = std::chrono::steady_clock::now();
  const auto mark = tracker.begin_snapshot(1, 1'700'000'000);
  tracker.set_built(maintenance::BuiltSnapshot{mark.generation, mark.created_at, 100, "d", 3});
  ASSERT_EQ(tracker.due(deps().peers.list(), now).size(), 4u);
  tracker.pushed(other2, now, 1'700'000'060);
  report = nlohmann::json::parse(call("GET", "/files/check").body);
  EXPECT_EQ(report["recoverable_files"], 1);
  EXPECT_EQ(report["files"][0]["virtual_path"], "spread.txt");
  EXPECT_EQ(report["files"][0]["reason"], "");
  EXPECT_EQ(report["manifest"], nlohmann::json::parse(R"({"last_reached_at":1700000060,"peers_reached":1,)"
                                                      R"("peers_total":4,"pending":true,"files":3,"unsent":true,"queued":0,"held":0})"));

  // Bounded: one file listed, the one needing attention; the counts whole.
  const auto bounded = nlohmann::json::parse(call("GET", "/files/check?limit=1").body);
  ASSERT_EQ(bounded["files"].size(), 1u);
  EXPECT_EQ(bounded["files"][0]["virtual_path"], "local.txt");
  EXPECT_EQ(bounded["files"][0]["reason"], "this_machine");
  EXPECT_EQ(bounded["total_files"], 3);
  for (const char* bad : {"?limit=", "?limit=-1", "?limit=1x", "?limit=99999999999999999999999"})
    EXPECT_EQ(call("GET", std::string("/files/check") + bad).status, 400) << bad;

  // One file, as push asks after storing it.
  const auto one = nlohmann::json::parse(call("GET", "/files/check?path=%2Fsame.txt").body);
  EXPECT_EQ(one["total_files"], 1);
  EXPECT_EQ(one["files"][0]["virtual_path"], "same.txt");
  EXPECT_EQ(one["machine_loss_files"], 1);
  EXPECT_EQ(one["manifest"]["files"], 3);
  EXPECT_EQ(nlohmann::json::parse(call("GET", "/files/check?path=spread.txt").body)["machine_loss_files"], 0);
  EXPECT_EQ(call("GET", "/files/check?path=..").status, 400);
}

// A file that can no longer be rebuilt is lost already, not with this
// machine, and nothing places its shards again: the report names it with
// where its missing shards were (by the holder's address), and says that it
// keeps removals at the peers waiting while the manifest is a restored one.
TEST_F(CheckRoutesTest, NamesFilesThatCanNoLongerBeRebuilt) {
  const std::string other1 = "198.51.100.1:7474", other2 = "198.51.100.2:7474";
  manifest().insert_file(file_record("gone.txt", "ee01", {other1, other1, "local", "local"}));
  manifest().insert_file(file_record("placing.txt", "dd01", {other1, other2, other1, other2}));
  auto& c = manifest().connection();
  c.execute("UPDATE shards SET crypto_peer_id = 'p1' WHERE peer_id = ?1", {other1});
  // Back from a copy: other1 was heard and lacked gone.txt's shards, this
  // disk lacked the local ones; one shard of placing.txt is lost too.
  core::set_location_phase(c, core::LocationPhase::Locating);
  c.exec("UPDATE shards SET peer_id = 'lost' WHERE chunk_id = 'ee01' OR fragment_id = 'dd01_0'");
  quota().upsert_peer(core::PeerRecord{"p1", other1});
  for (const std::string& p : {other1, other2}) deps().peers.add(p, SIZE_MAX);
  serve();

  const auto report = nlohmann::json::parse(call("GET", "/files/check").body);
  EXPECT_EQ(report["unrecoverable"][0], nlohmann::json::parse(R"({"reason":"shards_missing","files":1})"));
  EXPECT_EQ(report["machine_loss_files"], 0);
  EXPECT_EQ(report["placing_again_files"], 1) << "placing.txt only";
  EXPECT_EQ(report["lost_files"], nlohmann::json::parse(R"([{"virtual_path":"gone.txt","holders":)"
                                                        R"([{"holder":"","shards":2},)"
                                                        R"({"holder":"198.51.100.1:7474","shards":2}]}])"));
  EXPECT_EQ(report["lost_files_hold_removals"], true);

  core::set_location_phase(c, core::LocationPhase::None);  // the node's own manifest
  EXPECT_EQ(nlohmann::json::parse(call("GET", "/files/check").body)["lost_files_hold_removals"], false);
}

TEST(CheckRoutes, WhatIsThisMachine) {
  const std::vector<std::string> own = {"192.0.2.10", "2001:db8::10"};
  const struct {
    const char* holder;
    bool here;
  } cases[] = {
      {"127.0.0.1:7474", true},     {"127.8.9.10:7474", true},        {"[::1]:7474", true},
      {"[::ffff:127.0.0.1]:7474", true}, {"192.0.2.10:7475", true},   {"[2001:db8:0::10]:7474", true},
      {"[::ffff:192.0.2.10]:7474", true}, {"localhost:7474", true},   {"192.0.2.11:7474", false},
      {"nas.lan:7474", false},      {"[2001:db8::11]:7474", false},
      // Other spellings of this machine, as the resolver reads them.
      {"2130706433:7474", true},    {"0x7f000001:7474", true},        {"0177.0.0.1:7474", true},
      {"127.1:7474", true},         {"0:7474", true},                 {"[::]:7474", true},
      {"[::ffff:7f00:1]:7474", true}, {"[::127.0.0.1]:7474", true},   {"3221225994:7474", true},
      {"3221225995:7474", false},
  };
  for (const auto& c : cases) EXPECT_EQ(holder_on_this_machine(c.holder, own), c.here) << c.holder;
  EXPECT_EQ(count_peer_machines({"127.0.0.1:1", "192.0.2.10:2", "198.51.100.1:1", "198.51.100.1:2",
                                 "[2001:db8::11]:1", "nas.lan:1"},
                                own),
            3u);
  // This machine under numeric spellings is no peer machine; one machine
  // under two spellings is one.
  EXPECT_EQ(count_peer_machines({"2130706433:7474", "0x7f000001:7474", "0177.0.0.1:7474", "0:7474",
                                 "[::ffff:127.0.0.1]:7474", "3325256705:7474", "198.51.100.1:7475"},
                                own),
            1u);
  EXPECT_EQ(machines_needed(4, 2), 2u);
  EXPECT_EQ(machines_needed(10, 4), 3u);
  EXPECT_EQ(machines_needed(2, 2), 1u);
  EXPECT_EQ(machines_needed(3, 0), 3u);  // without parity one shard a machine
}

}  // namespace
}  // namespace morvane::daemon
