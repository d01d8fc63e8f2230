#include "daemon/routes/quota_routes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/api/quota_limits.h"
#include "core/store/shard_store.h"
#include "daemon/p2p/contributed_space.h"
#include "daemon/routes/routes_test_util.h"

namespace morvane::daemon {
namespace {

constexpr uint64_t kGiB = 1073741824;

class QuotaRoutesTest : public ::testing::Test, public testing::ServedNode {
 protected:
  core::ShardStore store() { return deps().store; }
  void put_shard(const std::string& id, size_t size) {
    store().store_shard(id, core::Bytes(size, 7));
  }
  bool has_shard(const std::string& id) {
    try {
      store().load_shard(id);
      return true;
    } catch (const core::StoreError&) {
      return false;
    }
  }
  morvane::testing::ClientResponse resize(uint64_t bytes) {
    return call("POST", "/quota/resize", "{\"bytes\":" + std::to_string(bytes) + "}");
  }

  // The owner's own shard kept here (100 bytes), one of its shards at a
  // peer, three shards hosted for another node (300, 200, 100 bytes), a
  // cached chunk and a manifest snapshot kept for another node.
  void fill() {
    put_shard("aa_0", 100);
    put_shard("b1_0", 300);
    put_shard("b2_0", 200);
    put_shard("b3_0", 100);
    store().store_local_chunk(std::string(64, 'c'), core::Bytes(50, 1));
    store().store_manifest_snapshot(std::string(32, 'd'), core::Bytes(40, 1));
    // Before serve(): nothing else uses the databases yet.
    for (const char* id : {"b1_0", "b2_0", "b3_0"}) quota().record_hosted_shard(id, std::string(32, 'd'));
    core::FileRecord f{"f", 5, std::string(64, '0'), 1, std::nullopt, {}, {}};
    f.chunks.push_back({"aa", 0, 5, false, std::string(24, '0'), 21, 1, 1});
    f.shards.push_back({"aa_0", "aa", 0, "local", std::nullopt});
    f.shards.push_back({"aa_1", "aa", 1, "198.51.100.1:7474", std::nullopt});
    manifest().insert_file(f);
  }
};

TEST_F(QuotaRoutesTest, RefusesMoreThanTheDisk) {
  fill();
  serve();
  auto above = resize(core::api::kMaxQuotaBytes);
  EXPECT_EQ(above.status, 422);
  EXPECT_NE(above.body.find("supérieure à la taille du disque"), std::string::npos) << above.body;
  // More than quota.db records is refused as such, never stored as another
  // figure, whatever the disk.
  for (const uint64_t bytes : {core::api::kMaxQuotaBytes + 1, UINT64_MAX}) {
    auto huge = resize(bytes);
    EXPECT_EQ(huge.status, 422) << bytes;
    EXPECT_EQ(huge.body, fmt::format("Taille demandée ({} octets) trop grande : le quota est au plus de "
                                     "9223372036854775807 octets.",
                                     bytes));
  }
  // A number beyond 64 bits is no size at all.
  EXPECT_EQ(call("POST", "/quota/resize", "{\"bytes\":99999999999999999999}").status, 422);
  EXPECT_EQ(call("POST", "/quota/resize", "{\"bytes\":-1}").status, 422);
  EXPECT_EQ(call("POST", "/quota/resize", "{}").status, 422);
  for (const char* id : {"aa_0", "b1_0", "b2_0", "b3_0"}) EXPECT_TRUE(has_shard(id)) << id;
  EXPECT_EQ(on_loop([this] { return quota().read_local_quota().contributed_bytes; }), uint64_t{1} << 30);
}

TEST_F(QuotaRoutesTest, EvictsOnlyWhatItHostsForOthersUntilTheStoreFits) {
  fill();
  serve();
  // Stored: 100 own + 600 hosted + 50 cached + 40 snapshot. The shards
  // hosted for others (600) exceed a quota of 500 by 100, which the first
  // hosted shard (b1, 300) covers.
  auto r = resize(500);
  ASSERT_EQ(r.status, 200) << r.body;
  const auto reply = nlohmann::json::parse(r.body);
  EXPECT_EQ(reply["new_contributed_bytes"], 500);
  EXPECT_EQ(reply["peer_shards_evicted_bytes"], 300);
  EXPECT_EQ(reply["own_shards_removed_from_peers"], 0);
  EXPECT_FALSE(has_shard("b1_0"));
  EXPECT_TRUE(has_shard("b2_0"));
  EXPECT_TRUE(has_shard("aa_0"));
  const auto q = on_loop([this] { return quota().read_local_quota(); });
  EXPECT_EQ(q.contributed_bytes, 500u);
  EXPECT_EQ(q.used_bytes, 340u);  // what stays hosted for others, their snapshot with it
  EXPECT_EQ(deps().config.snapshot().storage.contributed_gb, 1u);

  // The shards left (300) fit 300 exactly: the snapshot's 40 bytes, which a
  // resize never evicts, are not paid for with a shard.
  auto fits = resize(300);
  ASSERT_EQ(fits.status, 200) << fits.body;
  EXPECT_EQ(nlohmann::json::parse(fits.body)["peer_shards_evicted_bytes"], 0);
  EXPECT_TRUE(has_shard("b2_0"));
  EXPECT_TRUE(has_shard("b3_0"));

  // Down to the owner's own 100 bytes: hosted shards go until they fit
  // the 100 (b2, 200). A peer's snapshot is never evicted; the owner's
  // shards, here and at its peer, and the cached chunk take none of the
  // offered space and stay.
  auto own = resize(100);
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(nlohmann::json::parse(own.body)["peer_shards_evicted_bytes"], 200);
  EXPECT_FALSE(has_shard("b2_0"));
  EXPECT_TRUE(has_shard("b3_0"));
  EXPECT_TRUE(has_shard("aa_0"));
  EXPECT_NO_THROW(store().load_local_chunk(std::string(64, 'c')));
  EXPECT_NO_THROW(store().load_manifest_snapshot(std::string(32, 'd')));
  auto holder = on_loop([this] { return manifest().shard_holder("aa_1"); });
  EXPECT_EQ(holder, "198.51.100.1:7474");
  EXPECT_TRUE(logged("Resize: evicted peer shard (200b freed)"));
  EXPECT_TRUE(logged("Quota resized to 100 bytes (evicted 200b from peers, removed 0 own shards from peers)"));
  const auto shown = nlohmann::json::parse(call("GET", "/quota").body);
  EXPECT_EQ(shown["used_bytes"], 140);
  EXPECT_EQ(shown["available_bytes"], 0);
  EXPECT_EQ(shown["own_bytes"], 100);

  // Below the owner's own shards, down to 0: they are no part of the quota,
  // so nothing refuses it; what is hosted goes, the owner's shards stay.
  auto none = resize(0);
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(nlohmann::json::parse(none.body)["peer_shards_evicted_bytes"], 100);
  EXPECT_FALSE(has_shard("b3_0"));
  EXPECT_TRUE(has_shard("aa_0"));
}

// GET /quota and GET /status give the contributed space one meaning, the
// one a peer's store is held against: "used" is what is kept for other
// nodes (shards with and without a recorded owner, and their manifest
// snapshots); the owner's own shards here are a figure of their own; cached
// chunks are neither.
TEST_F(QuotaRoutesTest, StatusAndQuotaShowTheHostedBytesAndTheOwnersApart) {
  fill();
  put_shard("e1_0", 7);  // stored by a peer that gave no sender id
  quota().set_contributed_bytes(1000);
  serve();
  const auto q = nlohmann::json::parse(call("GET", "/quota").body);
  EXPECT_EQ(q["contributed_bytes"], 1000);
  EXPECT_EQ(q["used_bytes"], 647);
  EXPECT_EQ(q["available_bytes"], 353);
  EXPECT_EQ(q["own_bytes"], 100);
  const auto s = nlohmann::json::parse(call("GET", "/status").body);
  EXPECT_EQ(s["quota_total"], 1000);
  EXPECT_EQ(s["quota_used"], 647);
  EXPECT_EQ(s["quota_own"], 100);
}

TEST_F(QuotaRoutesTest, ZeroWithNothingOfTheOwnersEvictsEveryHostedShard) {
  put_shard("b1_0", 10);
  quota().record_hosted_shard("b1_0", std::string(32, 'd'));
  serve();
  auto r = resize(0);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(nlohmann::json::parse(r.body)["peer_shards_evicted_bytes"], 10);
  EXPECT_FALSE(has_shard("b1_0"));
  EXPECT_EQ(deps().config.snapshot().storage.contributed_gb, 0u);
}

TEST_F(QuotaRoutesTest, ConfigFileKeepsEverythingButTheQuotaLine) {
  std::filesystem::create_directories(layout().config_path().parent_path());
  morvane::testing::real_env().replace_file(layout().config_path(),
                                        "[storage]\n  contributed_gb = 10\r\nother = 1", 0600);
  serve();
  ASSERT_EQ(resize(5 * kGiB + 1).status, 200);
  auto text = morvane::testing::real_env().read_file(layout().config_path(), 1 << 20);
  EXPECT_EQ(text, "[storage]\ncontributed_gb = 6\nother = 1");

  EXPECT_EQ(p2p::rewrite_contributed_gb("a\ncontributed_gb=1\n", 2), "a\ncontributed_gb = 2\n");
  EXPECT_EQ(p2p::rewrite_contributed_gb("", 2), "");
  EXPECT_EQ(p2p::bytes_to_gib_ceil(0), 0u);
  EXPECT_EQ(p2p::bytes_to_gib_ceil(kGiB), 1u);
  EXPECT_EQ(p2p::bytes_to_gib_ceil(kGiB + 1), 2u);
  EXPECT_EQ(p2p::bytes_to_gib_ceil(UINT64_MAX), uint64_t{1} << 34);
}

TEST_F(QuotaRoutesTest, QuotaOnFreshNode) {
  serve();
  auto r = call("GET", "/quota", {}, /*json=*/false);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"contributed_bytes\":1073741824,\"used_bytes\":0,\"available_bytes\":1073741824,"
                    "\"own_bytes\":0,\"staging_files\":0,\"staging_bytes\":0}");
}

}  // namespace
}  // namespace morvane::daemon
