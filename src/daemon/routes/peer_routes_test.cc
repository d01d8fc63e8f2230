#include "daemon/routes/peer_routes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>

#include "core/db/manifest_snapshot.h"
#include "core/db/shard_location.h"
#include "daemon/routes/routes_test_util.h"

namespace morvane::daemon {
namespace {

using core::P2pMessage;
namespace msg = core::p2p;

const std::string kPeerIp = "198.51.100.1";
const std::string kPeer = kPeerIp + ":7474";
const std::string kPeerId = std::string(32, 'b');

// A peer that answers Ping with `pong` and acknowledges AddPeer/RemovePeer.
p2p::testing::FakePeer::Script peer_script(std::optional<P2pMessage> ping_reply) {
  return [ping_reply](const P2pMessage& m) -> std::optional<P2pMessage> {
    if (std::holds_alternative<msg::Ping>(m)) return ping_reply;
    return P2pMessage{msg::Ack{}};
  };
}

template <class T>
size_t count_of(const std::vector<P2pMessage>& received) {
  size_t n = 0;
  for (const auto& m : received) n += std::holds_alternative<T>(m) ? 1 : 0;
  return n;
}

class PeerRoutesTest : public ::testing::Test, public testing::ServedNode {
 protected:
  morvane::testing::ClientResponse add(const std::string& addr) {
    return call("POST", "/peers/add", "{\"addr\":\"" + addr + "\"}");
  }
  std::vector<core::PeerRecord> rows() {
    return on_loop([this] { return quota().list_peers(); });
  }
};

TEST_F(PeerRoutesTest, AddRecordsThePongsIdentityAndAsksThePeerBack) {
  auto peer = this->peer(kPeerIp, peer_script(P2pMessage{msg::Pong{kPeerId, 7474, 0}}));
  serve();
  auto first = add(kPeer);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "Peer added");
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].peer_id, kPeerId);
  EXPECT_EQ(rows()[0].threshold_days, 180u);  // a Pong's 0 stands for the default
  EXPECT_GT(rows()[0].last_seen, 0);

  // A second add keeps the score, refreshes the row and asks again.
  on_loop([this] { return quota().lower_reliability(kPeer, 50.0); });
  on_loop([this] { return quota().execute("UPDATE peers SET used_bytes = 9"); });
  EXPECT_EQ(add(kPeer).status, 200);
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].reliability_score, 50.0);
  EXPECT_EQ(rows()[0].used_bytes, 0u);
  EXPECT_EQ(deps().peers.list(), std::vector<std::string>{kPeer});
  ASSERT_TRUE(eventually([&] { return count_of<msg::AddPeer>(peer->received()) == 2; }));
  const auto asked = on_loop([&] { return peer->received(); });
  const auto& ping = std::get<msg::Ping>(asked[0]);
  EXPECT_EQ(ping.peer_id, "node-a-peer-id");
  EXPECT_EQ(ping.api_port, 7474);  // the peer port, not the API's
  for (const auto& m : asked) {
    if (auto* a = std::get_if<msg::AddPeer>(&m)) {
      EXPECT_EQ(*a, (msg::AddPeer{7474, "node-a-peer-id", 180}));
    }
  }
  EXPECT_TRUE(eventually([this] { return logs_text().find("Peer " + kPeer + " added us back") != std::string::npos; }));
}

// Peers introducing themselves get only a few addresses of one host; the
// owner's own additions are not limited.
TEST_F(PeerRoutesTest, TheOwnerAddsAnyNumberOfAddressesOfOneHost) {
  auto peer = this->peer(kPeerIp, peer_script(P2pMessage{msg::Pong{kPeerId, 7474, 0}}));
  serve();
  std::vector<std::string> expected;
  for (int port = 7474; port < 7480; ++port) {
    const std::string addr = kPeerIp + ":" + std::to_string(port);
    EXPECT_EQ(add(addr).status, 200) << addr;
    expected.push_back(addr);
  }
  EXPECT_EQ(deps().peers.list(), expected);
}

TEST_F(PeerRoutesTest, APeerThatGivesNoIdentityIsRecordedUnderItsAddress) {
  struct Case {
    std::string ip;
    std::optional<P2pMessage> ping_reply;  // no peer listening when unset and `listening` false
    bool listening;
    std::string failure;
  };
  const Case cases[] = {
      {"198.51.100.2", std::nullopt, false, "Connect to 198.51.100.2:7474: "},
      {"198.51.100.3", P2pMessage{msg::Error{"busy"}}, true, ": busy —"},
      {"198.51.100.4", P2pMessage{msg::Ack{}}, true, ": Unexpected response to Ping —"},
  };
  for (const auto& c : cases) {
    if (c.listening) peer(c.ip, peer_script(c.ping_reply));
    else known_host(c.ip);
  }
  serve();
  for (const auto& c : cases) {
    const std::string addr = c.ip + ":7474";
    auto r = add(addr);
    EXPECT_EQ(r.status, 200) << addr;
    EXPECT_EQ(r.body, "Peer added");
    EXPECT_TRUE(logged("Could not ping peer " + addr + " to get peer_id")) << addr;
    EXPECT_TRUE(logged(c.failure)) << addr;
    auto id = on_loop([&] { return quota().peer_id_for_addr(addr); });
    EXPECT_EQ(id, addr);
    EXPECT_TRUE(deps().peers.contains(addr));
  }
  for (const auto& row : rows()) {
    EXPECT_EQ(row.threshold_days, 180u);
    EXPECT_EQ(row.last_seen, 0) << row.addr;  // never reached: never seen
  }
  // A time the row earned since (the peer reached this node) survives a
  // later add that cannot reach it.
  on_loop([this] { return quota().set_last_seen("198.51.100.2:7474", 5000); });
  EXPECT_EQ(add("198.51.100.2:7474").status, 200);
  for (const auto& row : rows()) {
    if (row.addr == "198.51.100.2:7474") {
      EXPECT_EQ(row.last_seen, 5000);
    }
  }
}

// A peer added while it did not answer (a second node of the machine not
// started yet) is listed under its address; added again once it answers,
// it is one row, under its own id.
TEST_F(PeerRoutesTest, AddedAgainOnceItAnswersThePeerHasOneRowUnderItsId) {
  auto answering = std::make_shared<std::atomic<bool>>(false);
  auto peer = this->peer(kPeerIp, [answering](const P2pMessage& m) -> std::optional<P2pMessage> {
    if (!std::holds_alternative<msg::Ping>(m)) return P2pMessage{msg::Ack{}};
    if (!*answering) return P2pMessage{msg::Error{"starting"}};
    return P2pMessage{msg::Pong{kPeerId, 7474, 0}};
  });
  serve();
  EXPECT_EQ(add(kPeer).status, 200);
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].peer_id, kPeer);
  *answering = true;
  EXPECT_EQ(add(kPeer).status, 200);
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].peer_id, kPeerId);
  EXPECT_EQ(rows()[0].addr, kPeer);
  EXPECT_EQ(deps().peers.list(), std::vector<std::string>{kPeer});
}

TEST_F(PeerRoutesTest, AnAddressThatDoesNotResolveIsRefusedWithTheReason) {
  serve();
  auto r = add("nonsense-host:7474");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Cannot resolve nonsense-host:7474: could not resolve to any address");
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(deps().peers.count(), 0u);
}

TEST_F(PeerRoutesTest, RefusedAddressesChangeNothing) {
  auto peer = this->peer(kPeerIp, peer_script(P2pMessage{msg::Pong{kPeerId, 7474, 30}}));
  serve();
  const std::string bad[] = {"127.0.0.1:7474", "localhost:7474", "169.254.1.1:7474", "224.0.0.251:7474",
                             kPeerIp + ":80",  kPeerIp,          "",              "[::1]:7474",
                             kPeerIp + ":99999",
                             // this machine under numeric spellings the resolver reads
                             "2130706433:7474", "0x7f000001:7474", "0177.0.0.1:7474", "0:7474",
                             "[::ffff:127.0.0.1]:7474", "[::ffff:7f00:1]:7474"};
  for (const auto& addr : bad) {
    for (const char* route : {"/peers/add", "/peers/remove"}) {
      auto r = call("POST", route, nlohmann::json{{"addr", addr}}.dump());
      EXPECT_EQ(r.status, 400) << route << " " << addr;
      EXPECT_FALSE(r.body.empty());
    }
    auto impact = call("GET", "/peers/impact?addr=" + addr);
    EXPECT_EQ(impact.status, 400) << addr;
  }
  EXPECT_EQ(call("POST", "/peers/add", "{\"addr\":7474}").status, 422);
  EXPECT_EQ(call("POST", "/peers/add", "{\"addr\":").status, 400);
  EXPECT_EQ(call("GET", "/peers/impact").status, 400);
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(deps().peers.count(), 0u);
  EXPECT_EQ(on_loop([&] { return peer->connections(); }), 0u);
}

// A home network's peers (private and shared ranges) are the owner's to add,
// as `peers scan --add-all` does with what discovery found, and to remove.
TEST_F(PeerRoutesTest, TheOwnerAddsAndRemovesLocalNetworkPeers) {
  const std::vector<std::string> lan = {"192.168.1.20", "10.0.0.7", "172.16.4.2", "100.64.0.9"};
  std::vector<std::shared_ptr<p2p::testing::FakePeer>> peers;
  for (size_t i = 0; i < lan.size(); ++i) {
    const std::string id = std::string(32, static_cast<char>('c' + i));
    peers.push_back(peer(lan[i], peer_script(P2pMessage{msg::Pong{id, 7474, 0}})));
  }
  serve();
  std::vector<std::string> expected;
  for (const auto& ip : lan) {
    const std::string addr = ip + ":7474";
    auto r = add(addr);
    EXPECT_EQ(r.status, 200) << addr << " " << r.body;
    expected.push_back(addr);
  }
  EXPECT_EQ(deps().peers.list(), expected);
  EXPECT_EQ(rows().size(), lan.size());
  EXPECT_EQ(call("GET", "/peers/impact?addr=" + expected[0]).status, 200);
  auto removed = call("POST", "/peers/remove", nlohmann::json{{"addr", expected[0]}}.dump());
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_FALSE(deps().peers.contains(expected[0]));
}

// One peer reached under two addresses is one peer. The owner adding a
// known peer under another address (its other interface, as discovery may
// show it) moves it there: one row, one live address, and the shards it
// holds counted against that row.
TEST_F(PeerRoutesTest, AKnownPeerAddedUnderAnotherAddressStaysOnePeer) {
  const std::string second = "198.51.100.7:7474";
  auto peer = this->peer(kPeerIp, peer_script(P2pMessage{msg::Pong{kPeerId, 7474, 0}}));
  auto again = this->peer("198.51.100.7", peer_script(P2pMessage{msg::Pong{kPeerId, 7474, 0}}));
  serve();
  ASSERT_EQ(add(kPeer).status, 200);
  on_loop([this] {
    manifest().insert_file(testing::file_record("f", "ab", {kPeer, kPeer, "local", "local"}));
    return true;
  });
  ASSERT_EQ(add(second).status, 200);
  EXPECT_EQ(deps().peers.list(), std::vector<std::string>{second});
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].addr, second);
  const auto list = nlohmann::json::parse(call("GET", "/peers").body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["shard_count"], 2);
  EXPECT_EQ(nlohmann::json::parse(call("GET", "/status").body)["peers_count"], 1);
}

TEST_F(PeerRoutesTest, ListShowsEachPeersShardsBothWays) {
  serve();
  EXPECT_EQ(call("GET", "/peers").body, "[]");
  on_loop([this] {
    quota().upsert_peer({kPeerId, kPeer, 100.0, 2000, 0, 0, 30});
    quota().upsert_peer({std::string(32, 'c'), "198.51.100.9:7474", 80.0, 1000, 0, 0, 180});
    quota().record_hosted_shard("ab_0", kPeerId);
    quota().record_hosted_shard("ab_1", kPeerId);
    core::FileRecord f{"f", 5, std::string(64, '0'), 1700000000, std::nullopt, {}, {}};
    f.chunks.push_back({"ab", 0, 5, false, std::string(24, '0'), 21, 1, 1});
    f.shards.push_back({"ab_0", "ab", 0, kPeer, std::nullopt});
    f.shards.push_back({"ab_1", "ab", 1, "local", std::nullopt});
    manifest().insert_file(f);
    return true;
  });
  auto r = call("GET", "/peers");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "application/json");
  const auto list = nlohmann::json::parse(r.body);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["addr"], kPeer);  // the newest last_seen first
  EXPECT_EQ(list[0]["shard_count"], 1);
  EXPECT_EQ(list[0]["hosted_shard_count"], 2);
  EXPECT_EQ(list[0]["last_sync"], 1700000000);
  EXPECT_EQ(list[0]["threshold_days"], 30);
  EXPECT_EQ(list[1]["shard_count"], 0);
  EXPECT_TRUE(list[1]["last_sync"].is_null());
}

TEST_F(PeerRoutesTest, ImpactJudgesEachChunkAgainstItsOwnDataShards) {
  serve();
  on_loop([this] {
    // 4+2: one shard at the peer leaves five of the four needed.
    core::FileRecord f{"small", 5, std::string(64, '0'), 1, std::nullopt, {}, {}};
    f.chunks.push_back({"cd", 0, 5, false, std::string(24, '0'), 21, 4, 2});
    for (uint8_t i = 0; i < 6; ++i)
      f.shards.push_back({"cd_" + std::to_string(i), "cd", i, i == 0 ? kPeer : "local", std::nullopt});
    manifest().insert_file(f);
    return true;
  });
  auto r = call("GET", "/peers/impact?addr=" + kPeer);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\"peer_addr\":\"" + kPeer +
                "\",\"total_shards\":1,\"affected_files\":[{\"virtual_path\":\"small\",\"size_bytes\":5,"
                "\"shards_on_peer\":1,\"surviving_shards\":5,\"data_shards_needed\":4,\"recoverable\":true}],"
                "\"files_at_risk\":0}");
  // A peer holding nothing costs nothing; an address that is no peer at all
  // is said to be none.
  deps().peers.add("198.51.100.77:7474", SIZE_MAX);
  auto none = call("GET", "/peers/impact?addr=198.51.100.77:7474");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body,
            "{\"peer_addr\":\"198.51.100.77:7474\",\"total_shards\":0,\"affected_files\":[],\"files_at_risk\":0}");
  on_loop([this] {
    quota().upsert_peer({"id-78", "198.51.100.78:7474", 100.0, 1, 0, 0, 30});
    return true;
  });
  EXPECT_EQ(call("GET", "/peers/impact?addr=198.51.100.78:7474").status, 200);
  auto stranger = call("GET", "/peers/impact?addr=198.51.100.79:7474");
  EXPECT_EQ(stranger.status, 404);
  EXPECT_EQ(stranger.body, "198.51.100.79:7474 is not a peer");
}

TEST_F(PeerRoutesTest, RemoveTakesThePeerOutEverywhereAndTellsIt) {
  auto peer = this->peer(kPeerIp, peer_script(P2pMessage{msg::Pong{kPeerId, 7474, 30}}));
  auto stranger = this->peer("198.51.100.5", p2p::testing::FakePeer::answer(msg::Error{"Unauthorized"}));
  serve();
  deps().peers.restore({kPeer, "198.51.100.9:7474", kPeer}, {});
  on_loop([this] {
    quota().upsert_peer({kPeerId, kPeer, 100.0, 1, 0, 0, 30});
    quota().upsert_peer({kPeer, kPeer, 100.0, 1, 0, 0, 30});  // an earlier fallback row
    core::FileRecord f{"f", 5, std::string(64, '0'), 1, std::nullopt, {}, {}};
    f.chunks.push_back({"ef", 0, 5, false, std::string(24, '0'), 21, 1, 1});
    f.shards.push_back({"ef_0", "ef", 0, kPeer, std::nullopt});
    f.shards.push_back({"ef_1", "ef", 1, kPeer, std::nullopt});
    manifest().insert_file(f);
    return true;
  });
  auto r = call("POST", "/peers/remove", "{\"addr\":\"" + kPeer + "\"}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "Peer " + kPeer + " removed. 2 shards marked lost.");
  EXPECT_EQ(deps().peers.list(), std::vector<std::string>{"198.51.100.9:7474"});
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(on_loop([this] { return manifest().count_shards_on_peer("lost"); }), 2u);
  EXPECT_TRUE(eventually([&] { return count_of<msg::RemovePeer>(peer->received()) == 1; }));

  // Not a peer: 404, and nothing is changed or sent; removing twice is the
  // second time no removal either.
  for (const std::string& addr : {std::string("198.51.100.5:7474"), kPeer}) {
    auto other = call("POST", "/peers/remove", nlohmann::json{{"addr", addr}}.dump());
    EXPECT_EQ(other.status, 404) << addr;
    EXPECT_EQ(other.body, addr + " is not a peer");
  }
  EXPECT_EQ(on_loop([&] { return stranger->connections(); }), 0u);
  EXPECT_EQ(deps().peers.list(), std::vector<std::string>{"198.51.100.9:7474"});
  EXPECT_EQ(on_loop([this] { return manifest().count_shards_on_peer("lost"); }), 2u);
}

// After a recovery, removing a peer that keeps a newer copy of the manifest
// is how the user goes on without that copy: it holds nothing any more, and
// is replaced by this node's should the peer come back.
TEST_F(PeerRoutesTest, RemovingAPeerGivesUpTheNewerCopyItKeeps) {
  auto peer = this->peer(kPeerIp, peer_script(P2pMessage{msg::Pong{kPeerId, 7474, 30}}));
  serve();
  deps().peers.restore({kPeer}, {});
  auto& tracker = deps().sync.replication;
  on_loop([&] {
    auto& c = manifest().connection();
    core::write_snapshot_info(c, {1, 100, true});
    core::set_location_phase(c, core::LocationPhase::Unlocated);
    core::begin_locating(c);
    core::record_held_copy(c, kPeer, core::CopyMark{2, 200});
    tracker.restored({1, 100});
    tracker.peer_holds(kPeer, maintenance::SnapshotMark{2, 200});
    return true;
  });
  ASSERT_TRUE(tracker.holds_newer(kPeer));
  ASSERT_TRUE(on_loop([this] { return core::location_prune_hold(manifest().connection(), {kPeer}).all; }));
  EXPECT_EQ(call("POST", "/peers/remove", nlohmann::json{{"addr", kPeer}}.dump()).status, 200);
  EXPECT_FALSE(tracker.holds_newer(kPeer));
  EXPECT_TRUE(on_loop([this] { return core::held_copies(manifest().connection()).at(kPeer).given_up; }));
  // Back again, it is located anew; its copy stays given up.
  EXPECT_EQ(on_loop([this] { return core::peers_to_locate(manifest().connection(), {kPeer}); }),
            std::vector<std::string>{kPeer});
  EXPECT_EQ(on_loop([this] { return core::record_held_copy(manifest().connection(), kPeer, core::CopyMark{2, 200}); }),
            std::optional<bool>(false));
}

// Shards recorded at an address that is listed nowhere are still this
// node's to give up: the removal marks them lost.
TEST_F(PeerRoutesTest, RemoveOfAnUnlistedHolderMarksItsShardsLost) {
  auto holder = this->peer(kPeerIp, peer_script(P2pMessage{msg::Pong{kPeerId, 7474, 30}}));
  serve();
  on_loop([this] {
    core::FileRecord f{"f", 5, std::string(64, '0'), 1, std::nullopt, {}, {}};
    f.chunks.push_back({"ef", 0, 5, false, std::string(24, '0'), 21, 1, 1});
    f.shards.push_back({"ef_0", "ef", 0, kPeer, std::nullopt});
    manifest().insert_file(f);
    return true;
  });
  EXPECT_EQ(call("GET", "/peers/impact?addr=" + kPeer).status, 200);
  auto r = call("POST", "/peers/remove", "{\"addr\":\"" + kPeer + "\"}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "Peer " + kPeer + " removed. 1 shards marked lost.");
  EXPECT_TRUE(eventually([&] { return count_of<msg::RemovePeer>(holder->received()) == 1; }));
}

}  // namespace
}  // namespace morvane::daemon
