#include "daemon/routes/status_routes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/statvfs.h>

#include <algorithm>
#include <regex>

#include "daemon/routes/quota_routes.h"
#include "daemon/routes/route_state_test_util.h"

namespace morvane::daemon {
namespace {

using morvane::testing::write_text;

class StatusRoutesTest : public ::testing::Test, public testing::RouteState {};

// Files set aside from the mount point are named by their folder while it
// holds anything; an empty one is not shown.
TEST_F(StatusRoutesTest, StatusNamesTheSetAsideFolderWhileItHoldsFiles) {
  const auto folder = layout().set_aside_dir();
  std::filesystem::create_directories(folder);
  auto r = run(handle_status(deps_));
  EXPECT_EQ(nlohmann::json::parse(r.body)["set_aside_dir"], "");
  write_text(folder / "20261218-071500" / "left.txt", "x");
  r = run(handle_status(deps_));
  EXPECT_EQ(nlohmann::json::parse(r.body)["set_aside_dir"], folder.string());
}

TEST_F(StatusRoutesTest, StatusReportsStateAndIdentityDefaults) {
  auto r = run(handle_status(deps_));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "application/json");
  // Uptime depends on the machine's load, and the disk the databases take
  // on the engine's pages; the rest is exact.
  r.body = std::regex_replace(r.body, std::regex("\"uptime_secs\":[0-9]+"), "\"uptime_secs\":0");
  const auto disk = nlohmann::json::parse(r.body)["disk_bytes"].get<uint64_t>();
  EXPECT_GT(disk, 0u);
  EXPECT_EQ(disk % 4096, 0u);
  r.body = std::regex_replace(r.body, std::regex("\"disk_bytes\":[0-9]+"), "\"disk_bytes\":0");
  // The disk's free space and size are the machine's: there, and in order.
  const auto json = nlohmann::json::parse(r.body);
  EXPECT_LE(json["disk_free_bytes"].get<uint64_t>(), json["disk_size_bytes"].get<uint64_t>());
  EXPECT_GT(json["disk_size_bytes"].get<uint64_t>(), 0u);
  r.body = std::regex_replace(r.body, std::regex(",\"disk_free_bytes\":[0-9]+,\"disk_size_bytes\":[0-9]+"), "");
  EXPECT_EQ(r.body,
            "{\"version\":\"0.1.0 (build 257)\",\"peer_id\":\"node-a\",\"peers_count\":0,"
            "\"quota_used\":0,\"quota_total\":10737418240,\"uptime_secs\":0,"
            "\"mountpoint\":\"/mnt/morvane\",\"mounted\":false,\"argon2_salt_hex\":\"\","
            "\"argon2_memory_kb\":65536,\"argon2_iterations\":3,\"argon2_parallelism\":4,"
            "\"passphrase_verifier_hex\":\"\",\"wrapped_data_key_hex\":\"\",\"session_key_loaded\":false,"
            "\"staging_files\":0,\"staging_bytes\":0,\"staging_blocked\":null,\"session_key_until_stored\":false,"
            "\"quota_own\":0,\"p2p_addr\":\"\",\"api_addr\":\"\","
            "\"instance_id\":\"\",\"manifest\":{\"last_reached_at\":0,\"peers_reached\":0,\"peers_total\":2,"
            "\"pending\":true,\"files\":0,\"unsent\":true,\"queued\":0,\"held\":0},\"cache_bytes\":0,\"cache_limit_bytes\":2147483648,\"disk_bytes\":0,"
            "\"manifest_misses\":[],\"pending_removals\":0,\"pending_removal_bytes\":0,\"newer_copies\":[],"
            "\"set_aside_dir\":\"\"}");
  write_text(layout().identity_conf_path(),
             "peer_id = \"x\"\nargon2_salt_hex = \"abcd\"\nargon2_iterations = 7\n"
             "wrapped_data_key_hex = \"w\"\n");
  r = run(handle_status(deps_));
  EXPECT_NE(r.body.find("\"argon2_salt_hex\":\"abcd\",\"argon2_memory_kb\":65536,"
                        "\"argon2_iterations\":7"),
            std::string::npos);
  EXPECT_NE(r.body.find("\"wrapped_data_key_hex\":\"w\""), std::string::npos);

  // The key the owner unlocked the node with shows; the key itself never does.
  deps_.session_keys.set(core::Key{});
  EXPECT_NE(run(handle_status(deps_)).body.find("\"session_key_loaded\":true"), std::string::npos);
  deps_.session_keys.clear();
  EXPECT_NE(run(handle_status(deps_)).body.find("\"session_key_loaded\":false"), std::string::npos);
}

// The disk figures come from the fullest of the disks the node writes: the
// chunk store or the databases may live on another disk than the inbox. A
// folder not made yet counts as its parent's.
TEST(TightestDisk, TheFullestOfTheNodesDisks) {
  auto room = [](const std::filesystem::path& p) {
    struct statvfs v {};
    EXPECT_EQ(::statvfs(p.c_str(), &v), 0) << p;
    return static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
  };
  const std::filesystem::path a = std::filesystem::temp_directory_path(), b = "/dev/shm";
  const auto tightest = tightest_disk({a / "not-made-yet", b, "/no/such/place/at/all"});
  ASSERT_TRUE(tightest);
  // Free space moves while other programs write: the smaller of the two, give or take.
  const uint64_t want = std::min(room(a), room(b));
  EXPECT_NEAR(static_cast<double>(tightest->free_bytes), static_cast<double>(want), 64.0 * 1024 * 1024);
  EXPECT_FALSE(tightest_disk({"/no/such/place/at/all"}));
  const auto layout = core::env::NodeLayout::under("/srv/node");
  EXPECT_EQ(node_write_dirs(layout).size(), 4u);
}

TEST(IdentityValues, Table) {
  auto v = read_identity_values("argon2_iterations = -1\nargon2_memory_kb = \"big\"\n");
  EXPECT_EQ(v.argon2_iterations, 4294967295u);
  EXPECT_EQ(v.argon2_memory_kb, 65536u);
  v = read_identity_values("argon2_parallelism = 4294967297\npassphrase_verifier_hex = 5\n");
  EXPECT_EQ(v.argon2_parallelism, 1u);
  EXPECT_EQ(v.passphrase_verifier_hex, "");
  v = read_identity_values("argon2_salt_hex = \"ab\"\nnot toml [[");
  EXPECT_EQ(v.argon2_salt_hex, "");
  EXPECT_EQ(v.argon2_iterations, 3u);
}

// Peers: the peers `peers list` shows (the quota database's rows), not the
// live list, which may hold an address no row names (a relay, or a peer
// heard under a second address). The addresses the node listens on tell
// two nodes of one machine apart.
TEST_F(StatusRoutesTest, StatusCountsListedPeersAndShowsTheNodesAddresses) {
  rt_.block_on(deps_.databases.with_quota([](core::QuotaDb& q) {
    q.upsert_peer(core::PeerRecord{std::string(32, 'b'), "192.0.2.1:7474", 100.0, 0, 0, 0, 180});
  }));
  deps_.p2p_addr = "0.0.0.0:7476";
  deps_.api_addr = "127.0.0.1:7477";
  deps_.instance_id = "0123456789abcdef0123456789abcdef";
  const auto status = nlohmann::json::parse(run(handle_status(deps_)).body);
  // The run a mount program binds itself to.
  EXPECT_EQ(status.at("instance_id"), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(deps_.peers.count(), 2u);
  EXPECT_EQ(status.at("peers_count"), 1);
  EXPECT_EQ(status.at("p2p_addr"), "0.0.0.0:7476");
  EXPECT_EQ(status.at("api_addr"), "127.0.0.1:7477");
  EXPECT_EQ(status.at("version"), std::string(core::kVersion));
}

// Status and quota count what waits in staging while it is there: every
// staging file in the inbox, whether a row still names it or not.
TEST_F(StatusRoutesTest, StatusAndQuotaCountWhatStagingHolds) {
  const auto inbox = layout().inbox_dir();
  std::filesystem::create_directories(inbox);
  write_text(inbox / (std::string(32, 'a') + ".inbox"), std::string(1000, 'x'));
  write_text(inbox / (std::string(32, 'b') + ".inbox"), std::string(24, 'y'));
  write_text(inbox / "not-staging.txt", "z");
  const auto status = nlohmann::json::parse(run(handle_status(deps_)).body);
  const auto quota = nlohmann::json::parse(run(handle_quota(deps_)).body);
  for (const auto& j : {status, quota}) {
    EXPECT_EQ(j.at("staging_files"), 2);
    EXPECT_EQ(j.at("staging_bytes"), 1024);
  }
}

}  // namespace
}  // namespace morvane::daemon
