#include "daemon/p2p/handler.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>

#include "core/db/manifest.h"
#include "core/db/quota_db.h"
#include "core/env/env.h"
#include "core/keys/base64url.h"
#include "core/protocol/checks.h"
#include "core/protocol/codec.h"
#include "core/store/shard_store.h"
#include "daemon/kademlia/routing_table.h"
#include "daemon/kademlia/value_store.h"
#include "daemon/logging/log_capture.h"
#include "daemon/maintenance/gc.h"
#include "daemon/node/app_state.h"
#include "daemon/node/test_node.h"
#include "daemon/node/wiring.h"
#include "daemon/p2p/listener.h"
#include "daemon/p2p/p2p_test_util.h"
#include "daemon/p2p/sim_network.h"
#include "daemon/pipeline/pipeline.h"
#include "testing/node_runtime.h"
#include "testing/sim_time.h"

namespace morvane::daemon::p2p {
namespace {

using namespace core::p2p;
using core::Bytes;
using core::P2pMessage;

const std::string kSelf(64, 'c');
const std::string kAlice(64, 'a');
const std::string kBob(64, 'b');
const std::string kAliceAddr = "192.0.2.1:7474";
const std::string kBobAddr = "198.51.100.2:7474";
// Connections: from Alice's and Bob's machines (any source port), and from a
// machine that no peer list entry names.
const std::string kFromAlice = "192.0.2.1:50001";
const std::string kFromBob = "198.51.100.2:50002";
const std::string kFromStranger = "203.0.113.9:50003";

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Whether the capture holds this line of the peer target at that level.
bool logged(const LogCapture& logs, std::string_view level, const std::string& line) {
  return logs.count(std::string(level) + " morvane_daemon::p2p: " + line + "\n") > 0;
}

// A test node (id kSelf, peer port 7474) on a clock the test moves, which
// lists Alice and Bob as peers with their rows in quota.db. Requests go
// straight to handle_message with the known-peer flag the connection handler
// would give.
class Handler : public ::testing::Test {
 protected:
  Handler() : sim_(io_.get_executor(), time_) {
    daemon::testing::TestNodeOptions o;
    o.peer_id = kSelf;
    o.manifest_key = std::string(64, '1');
    o.live_peers = {kAliceAddr, kBobAddr};
    o.services.value_limits = kademlia::DhtLimits{8, 1 << 20, 2};
    // The value store's time is the node's clock, which the test moves.
    node_ = std::make_unique<daemon::testing::TestNode>(
        io_.get_executor(), morvane::testing::real_env(), sim_.host("192.0.2.50"),
        NodeRuntime{time_, morvane::testing::test_node_runtime().blocking}, std::move(o));
    state_ = node_->state();
    quota_ = node_->quota();
    store_.emplace(node_->store());
    quota_->upsert_peer({kAlice, kAliceAddr, 100.0, 1000, 0, 0, 30});
    quota_->upsert_peer({kBob, kBobAddr, 100.0, 1000, 0, 0, 30});
  }

  P2pMessage ask(P2pMessage m, const std::string& from = kFromAlice) {
    const std::string ip = from.substr(0, from.rfind(':'));
    const bool known = is_known_peer(ip, state_->peers().senders());
    return testing::run_io(io_, handle_message(std::move(m), from, serve_deps(state_), known));
  }
  P2pMessage ask_from_ip6(P2pMessage m, const std::string& ip) {
    return testing::run_io(io_, handle_message(std::move(m), "[" + ip + "]:40000", serve_deps(state_), false));
  }

  // The node's own shard, kept here and recorded in its manifest.
  void keep_own_shard(const std::string& fragment_id, std::string_view data) {
    store_->store_shard(fragment_id, bytes(data));
    core::FileRecord f{"docs/own.txt", 1, std::string(64, 'e'), 1, std::nullopt, {}, {}};
    f.chunks.push_back({"dd", 0, 1, false, std::string(24, '0'), 1, 1, 1});
    f.shards.push_back({fragment_id, "dd", 0, std::string(core::kHolderLocal), std::nullopt});
    testing::run_io(io_, state_->databases().with_manifest([f](core::Manifest& m) {
      m.insert_file(f);
      return true;
    }));
  }
  // What the store holds as text; nothing when it holds nothing there.
  template <class Load>
  static std::optional<std::string> text_of(Load load) {
    try {
      const Bytes b = load();
      return std::string(b.begin(), b.end());
    } catch (const core::StoreError&) {
      return std::nullopt;
    }
  }
  std::optional<std::string> stored(const std::string& id) {
    return text_of([&] { return store_->load_shard(id); });
  }
  std::optional<std::string> snapshot(const std::string& owner) {
    return text_of([&] { return store_->load_manifest_snapshot(owner); });
  }
  std::optional<core::PeerRecord> row_of(const std::string& id) {
    for (auto& r : quota_->list_peers())
      if (r.peer_id == id) return r;
    return std::nullopt;
  }

  asio::io_context io_;
  morvane::testing::SimTime time_;  // destroyed before the io_context, as it asks
  SimNetwork sim_;
  std::unique_ptr<daemon::testing::TestNode> node_;
  std::optional<core::ShardStore> store_;
  std::shared_ptr<core::QuotaDb> quota_;
  std::shared_ptr<AppState> state_;
};

P2pMessage error(std::string_view text) { return Error{std::string(text)}; }
const P2pMessage kUnauthorized = error(core::kUnauthorized);

// ---- dispatch ----

TEST_F(Handler, AnswersAndRelayRequestsAreUnexpected) {
  const P2pMessage cases[] = {
      Pong{kBob, 7474, 180}, Ack{"x"}, Error{"x"}, ShardData{"ab_0", {}}, PruneAck{1},
      RelayRequest{kBob, kBobAddr}, RelayAccepted{}, CircuitRegister{kBob, 7474},
      CircuitConnect{kBob, kAlice}, CircuitConnected{kAlice}, FindNodeResponse{}, HeldShards{kAlice, {}, true}};
  for (const auto& m : cases) {
    EXPECT_EQ(ask(m), error("Unexpected message type")) << core::p2p_variant_name(m);
    EXPECT_EQ(ask(m, kFromStranger), error("Unexpected message type"));
  }
}

// ---- shards ----

TEST_F(Handler, ShardStoredReadAndDeletedByItsOwner) {
  LogCapture logs(debug_log_filter());
  EXPECT_EQ(ask(StoreShard{"ab_0", kAlice, bytes("shard")}), P2pMessage(Ack{"ab_0"}));
  EXPECT_EQ(stored("ab_0"), "shard");
  EXPECT_EQ(quota_->hosted_shard_owner("ab_0"), kAlice);
  EXPECT_TRUE(logged(logs, "DEBUG", "[store] host " + kAlice));

  // The owner may store it again; any listed peer may read it.
  EXPECT_EQ(ask(StoreShard{"ab_0", kAlice, bytes("shard2")}), P2pMessage(Ack{"ab_0"}));
  EXPECT_EQ(ask(GetShard{"ab_0"}, kFromBob), P2pMessage(ShardData{"ab_0", bytes("shard2")}));
  EXPECT_TRUE(logged(logs, "DEBUG", "[read] host " + kFromBob));

  EXPECT_EQ(ask(DeleteShard{"ab_0", kAlice}), P2pMessage(Ack{"ab_0"}));
  EXPECT_FALSE(stored("ab_0"));
  EXPECT_FALSE(quota_->hosted_shard_owner("ab_0"));
  EXPECT_TRUE(logged(logs, "DEBUG", "[delete] host " + kAlice));
  // Deleting what is not there is done already.
  EXPECT_EQ(ask(DeleteShard{"ab_0", kAlice}), P2pMessage(Ack{"ab_0"}));

  const std::string before = logs.text();
  EXPECT_EQ(ask(GetShard{"ab_0"}), P2pMessage(ShardNotFound{"ab_0"}));
  EXPECT_EQ(ask(GetShard{"../etc"}), P2pMessage(ShardNotFound{"../etc"}));
  EXPECT_EQ(logs.text(), before);  // a miss logs nothing
}

TEST_F(Handler, ShardWithoutSenderIsStoredWithoutOwner) {
  LogCapture logs(debug_log_filter());
  EXPECT_EQ(ask(StoreShard{"ab_1", "", bytes("anon")}, kFromBob), P2pMessage(Ack{"ab_1"}));
  EXPECT_EQ(stored("ab_1"), "anon");
  EXPECT_FALSE(quota_->hosted_shard_owner("ab_1"));
  EXPECT_TRUE(logged(logs, "DEBUG", "[store] host " + kFromBob));
}

TEST_F(Handler, ShardRequestsRefused) {
  LogCapture logs;
  struct Case {
    P2pMessage request;
    std::string from;
    P2pMessage reply;
  } cases[] = {
      {StoreShard{"ab_2", kAlice, bytes("x")}, kFromStranger, kUnauthorized},
      {GetShard{"ab_2"}, kFromStranger, kUnauthorized},
      {DeleteShard{"ab_2", kAlice}, kFromStranger, kUnauthorized},
      {StoreShard{"ab_2", std::string(15, 'a'), bytes("x")}, kFromAlice, error("Invalid sender_peer_id")},
      {StoreShard{"ab_2", std::string(63, 'a') + "g", bytes("x")}, kFromAlice, error("Invalid sender_peer_id")},
      {StoreShard{"ab/2", kAlice, bytes("x")}, kFromAlice,
       error("Invalid fragment ID: fragment_id contains illegal characters: ab/2")},
      {DeleteShard{"", kAlice}, kFromAlice, error("Invalid fragment ID: fragment_id length invalid: 0")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ask(c.request, c.from), c.reply) << core::p2p_variant_name(c.request);
  }
  EXPECT_FALSE(stored("ab_2"));
  EXPECT_TRUE(logged(logs, " WARN", "P2P: rejected message from unknown peer " + kFromStranger));
  EXPECT_TRUE(logged(logs, " WARN", "[store] host " + kAlice +
                                    " — failed: Invalid fragment ID: fragment_id contains illegal characters: ab/2"));
  EXPECT_TRUE(logged(logs, " WARN", "[delete] host " + kAlice +
                                    " — failed: Invalid fragment ID: fragment_id length invalid: 0"));
}

TEST_F(Handler, PruneKeepsTheListedShardsOfThatOwnerOnly) {
  LogCapture logs;
  for (const char* id : {"a_1", "a_2", "a_3"}) ask(StoreShard{id, kAlice, bytes(id)});
  ask(StoreShard{"b_1", kBob, bytes("b_1")}, kFromBob);

  EXPECT_EQ(ask(PruneShards{kAlice, {"a_1", "a_2", "a_2", "zz_9"}}), P2pMessage(PruneAck{1}));
  EXPECT_FALSE(stored("a_3"));
  EXPECT_TRUE(logged(logs, " INFO", "[prune] 1 orphan shard(s) deleted for aaaaaaaaaaaaaaaa (4 listed to keep)"));
  EXPECT_EQ(ask(PruneShards{kAlice, {}}), P2pMessage(PruneAck{2}));
  EXPECT_FALSE(stored("a_1"));
  EXPECT_TRUE(quota_->list_hosted_shards(kAlice).empty());
  EXPECT_EQ(stored("b_1"), "b_1");

  const std::string before = logs.text();
  EXPECT_EQ(ask(PruneShards{kAlice, {}}), P2pMessage(PruneAck{0}));
  EXPECT_EQ(logs.text(), before);
  EXPECT_EQ(ask(PruneShards{"a1b2", {}}), error("Invalid owner_peer_id"));
}

// What the node hosts for an owner, listed to that owner only, in id order,
// a bounded page at a time.
TEST_F(Handler, HeldShardsListedToTheirOwnerInPages) {
  for (const char* id : {"a_2", "a_0", "a_1"}) ask(StoreShard{id, kAlice, bytes(id)});
  ask(StoreShard{"b_1", kBob, bytes("b_1")}, kFromBob);
  EXPECT_EQ(ask(ListHeldShards{kAlice, ""}), P2pMessage(HeldShards{kAlice, {"a_0", "a_1", "a_2"}, true}));
  EXPECT_EQ(ask(ListHeldShards{kAlice, "a_0"}), P2pMessage(HeldShards{kAlice, {"a_1", "a_2"}, true}));
  EXPECT_EQ(ask(ListHeldShards{kBob, ""}, kFromBob), P2pMessage(HeldShards{kBob, {"b_1"}, true}));
  EXPECT_EQ(ask(ListHeldShards{"a1b2", ""}), error("Invalid owner_peer_id"));
  EXPECT_EQ(ask(ListHeldShards{kAlice, std::string(201, 'a')}), error("Invalid after"));

  // One more than a page: the first page says more follow.
  std::vector<std::pair<std::string, std::string>> many;
  for (size_t i = 0; i < core::kHeldShardsPage + 1; ++i) many.emplace_back(fmt::format("c{:06}_0", i), kAlice);
  quota_->record_hosted_shards(many);
  auto first = std::get<HeldShards>(ask(ListHeldShards{kAlice, "b"}));
  EXPECT_EQ(first.fragment_ids.size(), core::kHeldShardsPage);
  EXPECT_FALSE(first.complete);
  auto rest = std::get<HeldShards>(ask(ListHeldShards{kAlice, first.fragment_ids.back()}));
  EXPECT_EQ(rest.fragment_ids, std::vector<std::string>{fmt::format("c{:06}_0", core::kHeldShardsPage)});
  EXPECT_TRUE(rest.complete);
}

// ---- manifest snapshots ----

TEST_F(Handler, SnapshotsKeptAndServedToTheirOwner) {
  EXPECT_EQ(ask(FetchManifest{kAlice}), P2pMessage(ManifestNotFound{kAlice}));
  EXPECT_EQ(ask(StoreManifest{kAlice, bytes("snap")}), P2pMessage(Ack{kAlice}));
  EXPECT_EQ(ask(FetchManifest{kAlice}), P2pMessage(ManifestSnapshot{kAlice, bytes("snap")}));
  EXPECT_EQ(ask(StoreManifest{kAlice, bytes("snap2")}), P2pMessage(Ack{kAlice}));
  EXPECT_EQ(snapshot(kAlice), "snap2");
  EXPECT_EQ(ask(FetchManifest{kAlice}, kFromStranger), kUnauthorized);
  EXPECT_EQ(ask(StoreManifest{kAlice, bytes("x")}, kFromStranger), kUnauthorized);
}

// ---- challenges ----

TEST_F(Handler, ChallengesAnsweredToListedPeers) {
  ask(StoreShard{"ab_3", kAlice, bytes("0123456789")});
  auto challenge = [](uint64_t offset, uint32_t length) {
    return Challenge{core::Challenge{"CHALLENGE", "ab_3", offset, length}};
  };
  EXPECT_EQ(ask(challenge(2, 3), kFromBob),
            P2pMessage(ChallengeResp{{"CHALLENGE_RESP", "ab_3", core::to_hex(bytes("234"))}}));
  EXPECT_EQ(ask(challenge(20, 3)), P2pMessage(ChallengeResp{{"CHALLENGE_RESP", "ab_3", ""}}));
  EXPECT_EQ(ask(Challenge{core::Challenge{"CHALLENGE", "cd_0", 0, 32}}),
            error("Store error: Shard not found: cd_0"));
}

// ---- forged requests ----

// Each request is what a listed peer (Bob), or a stranger, might forge
// against Alice or against the node itself; none may change or reveal
// anything of theirs.
TEST_F(Handler, ForgedRequestsChangeNothingOfAnotherOwner) {
  struct Case {
    const char* what;
    P2pMessage request;
    std::string from;
    P2pMessage reply;
  } cases[] = {
      {"prune the victim's shards", PruneShards{kAlice, {}}, kFromBob, kUnauthorized},
      {"prune from a stranger", PruneShards{kAlice, {}}, kFromStranger, kUnauthorized},
      {"replace the victim's snapshot", StoreManifest{kAlice, bytes("evil")}, kFromBob, kUnauthorized},
      {"read the victim's snapshot", FetchManifest{kAlice}, kFromBob, kUnauthorized},
      {"replace it part by part", StoreManifestPart{kAlice, 9, 1, 4, std::string(64, '0'), 0, "ZXZpbA"}, kFromBob,
       kUnauthorized},
      {"read it part by part", FetchManifestPart{kAlice, 0}, kFromBob, kUnauthorized},
      {"read it part by part as a stranger", FetchManifestPart{kAlice, 0}, kFromStranger, kUnauthorized},
      {"list the victim's shards", ListHeldShards{kAlice, ""}, kFromBob, kUnauthorized},
      {"list them as a stranger", ListHeldShards{kAlice, ""}, kFromStranger, kUnauthorized},
      {"take over the victim's shard", StoreShard{"a_0", kBob, bytes("evil")}, kFromBob, kUnauthorized},
      {"overwrite it without a sender", StoreShard{"a_0", "", bytes("evil")}, kFromBob, kUnauthorized},
      {"overwrite it in the victim's name", StoreShard{"a_0", kAlice, bytes("evil")}, kFromStranger,
       kUnauthorized},
      // A listed peer may relay the owner's stores, so it may name the owner:
      // then only the bytes already kept are taken.
      {"overwrite it in the victim's name from a listed peer", StoreShard{"a_0", kAlice, bytes("evil")},
       kFromBob, kUnauthorized},
      {"store it again unchanged in the victim's name", StoreShard{"a_0", kAlice, bytes("alice")}, kFromBob,
       P2pMessage(Ack{"a_0"})},
      {"overwrite an own shard", StoreShard{"ee_0", kBob, bytes("evil")}, kFromBob, kUnauthorized},
      {"overwrite an own shard anonymously", StoreShard{"ee_0", "", bytes("evil")}, kFromBob,
       kUnauthorized},
      {"delete the victim's shard as itself", DeleteShard{"a_0", kBob}, kFromBob, kUnauthorized},
      {"delete it in the victim's name", DeleteShard{"a_0", kAlice}, kFromBob, kUnauthorized},
      {"delete it without a sender", DeleteShard{"a_0", ""}, kFromBob, kUnauthorized},
      // Nothing is hosted for Bob under that id: nothing of his to delete.
      {"delete an own shard", DeleteShard{"ee_0", kBob}, kFromBob, P2pMessage(Ack{"ee_0"})},
      {"delete an own shard without a sender", DeleteShard{"ee_0", ""}, kFromBob, kUnauthorized},
      {"read a shard in large pieces", Challenge{core::Challenge{"CHALLENGE", "a_0", 0, 1048576}},
       kFromBob, error("Store error: Invalid fragment ID: read length 1048576 exceeds max 4096")},
      {"challenge from a stranger", Challenge{core::Challenge{"CHALLENGE", "a_0", 0, 32}},
       kFromStranger, kUnauthorized},
      {"claim the victim's id from a new address", AddPeer{7474, kAlice, 1}, kFromStranger,
       P2pMessage(Ack{"203.0.113.9:7474"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    quota_->upsert_peer({kAlice, kAliceAddr, 100.0, 1000, 0, 0, 30});
    ASSERT_EQ(ask(StoreShard{"a_0", kAlice, bytes("alice")}), P2pMessage(Ack{"a_0"}));
    ASSERT_EQ(ask(StoreManifest{kAlice, bytes("alice-snap")}), P2pMessage(Ack{kAlice}));
    keep_own_shard("ee_0", "mine");

    EXPECT_EQ(ask(c.request, c.from), c.reply);

    EXPECT_EQ(stored("a_0"), "alice");
    EXPECT_EQ(quota_->hosted_shard_owner("a_0"), kAlice);
    EXPECT_EQ(snapshot(kAlice), "alice-snap");
    EXPECT_EQ(stored("ee_0"), "mine");
    EXPECT_FALSE(quota_->hosted_shard_owner("ee_0"));
    const auto row = row_of(kAlice);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->addr, kAliceAddr);
    EXPECT_EQ(row->threshold_days, 30u);
  }
  // Alice herself may still do all of it.
  EXPECT_EQ(ask(DeleteShard{"a_0", kAlice}), P2pMessage(Ack{"a_0"}));
  EXPECT_EQ(ask(FetchManifest{kAlice}), P2pMessage(ManifestSnapshot{kAlice, bytes("alice-snap")}));
}

// A peer that holds one shard of the node's chunk knows its siblings' ids.
// Whatever hosted-shard row names that peer, the node's own shards stay: a
// store of that chunk is refused, the node's own write drops such a row,
// and delete, prune and collection leave an id the node keeps alone.
TEST_F(Handler, TheNodesOwnShardsNeverBecomeAPeersToDelete) {
  core::FileRecord f{"docs/mine.bin", 1, std::string(64, 'e'), 1, std::nullopt, {}, {}};
  f.chunks.push_back({"dd", 0, 1, false, std::string(24, '0'), 1, 2, 1});
  f.shards.push_back({"dd_0", "dd", 0, std::string(core::kHolderLocal), std::nullopt});
  f.shards.push_back({"dd_1", "dd", 1, kAliceAddr, kAlice});
  f.shards.push_back({"dd_2", "dd", 2, kBobAddr, kBob});
  const auto write_manifest = [&] {
    testing::run_io(io_, state_->databases().with_manifest([f](core::Manifest& m) {
      m.insert_file(f);
      return true;
    }));
  };
  write_manifest();
  store_->store_shard("dd_0", bytes("mine0"));
  for (const char* id : {"dd_1", "dd_3"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(ask(StoreShard{id, kBob, bytes("evil")}, kFromBob), kUnauthorized);
    EXPECT_EQ(ask(StoreShard{id, "", bytes("evil")}, kFromBob), kUnauthorized);
    EXPECT_FALSE(stored(id));
    EXPECT_FALSE(quota_->hosted_shard_owner(id));
  }

  // Bob's row from before (say, stored while the chunk was not yet known
  // here). Alice is gone and the node keeps shard 1 itself now.
  store_->store_shard("dd_1", bytes("evil"));
  quota_->record_hosted_shard("dd_1", kBob);
  testing::run_io(io_, pipeline::store_own_shard(state_->databases(), *store_, "dd_1", bytes("mine1"), state_->blocking()));
  EXPECT_FALSE(quota_->hosted_shard_owner("dd_1"));
  f.shards[1].peer_id = core::kHolderLocal;
  write_manifest();
  EXPECT_EQ(ask(DeleteShard{"dd_1", kBob}, kFromBob), P2pMessage(Ack{"dd_1"}));
  EXPECT_EQ(stored("dd_1"), "mine1");

  // A row that names Bob for a shard the node keeps, however it came: his
  // delete, his prune and the collection of his shards all leave it.
  const std::function<void()> attempts[] = {
      [&] { EXPECT_EQ(ask(DeleteShard{"dd_1", kBob}, kFromBob), kUnauthorized); },
      [&] { EXPECT_EQ(ask(PruneShards{kBob, {}}, kFromBob), P2pMessage(PruneAck{0})); },
      [&] {
        // Bob, last seen at 1000 with a 30-day threshold, is long stale.
        quota_->execute("UPDATE peers SET last_seen = 1000 WHERE peer_id = ?1", {kBob});
        const auto gc = testing::run_io(io_, maintenance::collect_garbage(maintenance_deps(state_)));
        EXPECT_EQ(gc.removed, 0u);
        EXPECT_FALSE(quota_->hosted_shard_owner("dd_1"));  // evicted: the row went
      },
  };
  for (const auto& attempt : attempts) {
    quota_->record_hosted_shard("dd_1", kBob);
    attempt();
    EXPECT_EQ(stored("dd_1"), "mine1");
    EXPECT_EQ(stored("dd_0"), "mine0");
  }
}

// What peers store here stays within the contributed space: a store past it
// is refused whoever sends it, a replacement counts only the difference,
// the node's own shards count for nothing, and deleted shards give room back.
TEST_F(Handler, HostedBytesStayWithinTheContributedSpace) {
  LogCapture logs;
  quota_->set_contributed_bytes(1000);
  keep_own_shard("ee_0", std::string(5000, 'o'));
  // A refusal names the figures `quota show` gives: hosted / contributed
  // used, what is left, and what the store asked for.
  const P2pMessage no_space = error("No space: 600 B / 1000 B used — 400 B available, 500 B asked");
  const std::string b600(600, 'a'), b900(900, 'a'), b500(500, 'b'), b200(200, 'a');
  EXPECT_EQ(ask(StoreShard{"a1_0", kAlice, bytes(b600)}), P2pMessage(Ack{"a1_0"}));
  EXPECT_EQ(ask(StoreShard{"b1_0", kBob, bytes(b500)}, kFromBob), no_space);
  EXPECT_TRUE(logged(logs, " WARN",
                     "[store] host " + kBob + " — failed: No space: 600 B / 1000 B used — 400 B available, 500 B asked"));
  EXPECT_EQ(ask(StoreShard{"b1_0", "", bytes(b500)}, kFromBob), no_space);
  EXPECT_FALSE(stored("b1_0"));
  EXPECT_EQ(ask(StoreShard{"a1_0", kAlice, bytes(b900)}), P2pMessage(Ack{"a1_0"}));
  EXPECT_EQ(stored("a1_0"), b900);
  EXPECT_EQ(ask(StoreShard{"a2_0", kAlice, bytes(b200)}),
            error("No space: 900 B / 1000 B used — 100 B available, 200 B asked"));
  EXPECT_EQ(ask(DeleteShard{"a1_0", kAlice}), P2pMessage(Ack{"a1_0"}));
  EXPECT_EQ(ask(StoreShard{"a2_0", kAlice, bytes(b200)}), P2pMessage(Ack{"a2_0"}));
  EXPECT_EQ(stored("ee_0"), std::string(5000, 'o'));

  quota_->set_contributed_bytes(0);
  state_->hosted_space().forget();
  EXPECT_EQ(ask(StoreShard{"b2_0", kBob, bytes("x")}, kFromBob),
            error("No space: 200 B / 0 B used — 0 B available, 1 B asked"));
}

// A peer's snapshot takes room in the contributed space as its shards do,
// stored or on its way: a node that contributes nothing keeps no part of a
// stranger that introduced itself, and a snapshot past the space gets the
// answer a shard gets there, at its first part (what the whole asks).
// What an owner's snapshot asks is what it adds past the one stored for it.
TEST_F(Handler, SnapshotPartsStayWithinTheContributedSpace) {
  LogCapture logs;
  auto part = [](const std::string& owner, uint64_t total, uint64_t offset, size_t n) {
    const std::string body(n, 's');
    return StoreManifestPart{owner, 1, 1700000000, total, std::string(64, '0'), offset,
                             core::base64url_encode(core::ByteView(reinterpret_cast<const uint8_t*>(body.data()),
                                                                   body.size()))};
  };
  const std::string dave(32, 'd');
  const std::string from_dave = "10.0.0.5:40000";
  quota_->set_contributed_bytes(0);
  ASSERT_EQ(ask(AddPeer{7474, dave, 0}, from_dave), P2pMessage(Ack{"10.0.0.5:7474"}));
  const P2pMessage nothing_offered = error("No space: 0 B / 0 B used — 0 B available, 600 B asked");
  EXPECT_EQ(ask(part(dave, 600, 0, 300), from_dave), nothing_offered);
  EXPECT_EQ(ask(StoreManifest{dave, Bytes(600, 1)}, from_dave), nothing_offered);
  EXPECT_EQ(ask(StoreShard{"d1_0", dave, Bytes(600, 1)}, from_dave), nothing_offered);
  EXPECT_TRUE(logged(logs, " WARN", "[manifest] part for " + dave.substr(0, 16) + " at 0 refused: " +
                                        std::get<Error>(nothing_offered).message));
  const std::string daves = node_->layout().manifest_snapshot_path(dave).string();
  for (const char* suffix : {"", ".incoming", ".incoming.meta"})
    EXPECT_FALSE(std::filesystem::exists(daves + suffix)) << suffix;

  // 1000 bytes offered: a snapshot of 1200 is refused at its first part,
  // before its bytes travel; one of 900 takes its room at its first part,
  // and a shard or another owner's snapshot after it is refused.
  quota_->set_contributed_bytes(1000);
  state_->hosted_space().forget();
  EXPECT_EQ(ask(part(kAlice, 1200, 0, 600)), error("No space: 0 B / 1000 B used — 1000 B available, 1.2 KB asked"));
  EXPECT_EQ(ask(part(kAlice, 900, 0, 600)), P2pMessage(Ack{kAlice}));
  for (const P2pMessage& after : {ask(StoreShard{"a1_0", kAlice, Bytes(600, 1)}),
                                  ask(StoreManifest{kBob, Bytes(600, 1)}, kFromBob)}) {
    ASSERT_TRUE(std::holds_alternative<Error>(after));
    EXPECT_TRUE(std::get<Error>(after).message.starts_with("No space: ")) << std::get<Error>(after).message;
    EXPECT_TRUE(std::get<Error>(after).message.ends_with(", 600 B asked")) << std::get<Error>(after).message;
  }
  EXPECT_FALSE(snapshot(kBob));
  // Starting the transfer again replaces what is on its way: no more room.
  EXPECT_EQ(ask(part(kAlice, 900, 0, 600)), P2pMessage(Ack{kAlice}));
}

// ---- membership ----

TEST_F(Handler, PingAnsweredToAnyone) {
  EXPECT_EQ(ask(Ping{kBob, 7475}, kFromStranger), P2pMessage(Pong{kSelf, 7474, 180}));
}

TEST_F(Handler, AddPeerRegistersTheSendersOwnAddress) {
  const std::string dave(32, 'd');
  struct Case {
    AddPeer request;
    P2pMessage reply;
  } refusals[] = {
      {{1023, dave, 0}, error("Invalid p2p_port")},
      {{7474, std::string(15, 'd'), 0}, error("Invalid peer_id format")},
      {{7474, "not-hex-but-long-enough", 0}, error("Invalid peer_id format")},
  };
  for (const auto& c : refusals) EXPECT_EQ(ask(c.request, "10.0.0.5:1"), c.reply);
  EXPECT_EQ(state_->peers().count(), 2u);

  EXPECT_EQ(ask(AddPeer{1024, dave, 0}, "10.0.0.5:1"), P2pMessage(Ack{"10.0.0.5:1024"}));
  EXPECT_EQ(ask(AddPeer{1024, dave, 7}, "10.0.0.5:2"), P2pMessage(Ack{"10.0.0.5:1024"}));
  EXPECT_EQ(state_->peers().list(), (std::vector<std::string>{kAliceAddr, kBobAddr, "10.0.0.5:1024"}));
  auto row = row_of(dave);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->addr, "10.0.0.5:1024");
  EXPECT_EQ(row->threshold_days, 7u);
  EXPECT_GE(row->last_seen, unix_now() - 5);

  // From the same machine, a new port is its new address; threshold 0 is 180.
  EXPECT_EQ(ask(AddPeer{7474, dave, 0}, "10.0.0.5:3"), P2pMessage(Ack{"10.0.0.5:7474"}));
  EXPECT_EQ(row_of(dave)->addr, "10.0.0.5:7474");
  EXPECT_EQ(row_of(dave)->threshold_days, 180u);

  // IPv6 senders are written without brackets.
  EXPECT_EQ(ask_from_ip6(AddPeer{7474, std::string(32, 'e'), 0}, "fe80::5"), P2pMessage(Ack{"fe80::5:7474"}));
  EXPECT_TRUE(state_->peers().contains("fe80::5:7474"));
}

TEST_F(Handler, AddPeerRefusesNewAddressesWhenTheListIsFull) {
  LogCapture logs;
  std::vector<std::string> fifty;
  for (int i = 0; i < 50; ++i) fifty.push_back("10.0.1." + std::to_string(i) + ":7474");
  state_->peers().restore(fifty, {});
  const std::string dave(32, 'd');
  EXPECT_EQ(ask(AddPeer{7474, dave, 0}, "10.0.2.1:9"), error("Peer list full"));
  EXPECT_TRUE(logged(logs, " WARN", "P2P: peer list full (50 peers), rejecting AddPeer from 10.0.2.1:7474"));
  EXPECT_FALSE(row_of(dave));
  EXPECT_EQ(ask(AddPeer{7474, dave, 0}, "10.0.1.7:9"), P2pMessage(Ack{"10.0.1.7:7474"}));
  EXPECT_EQ(row_of(dave)->addr, "10.0.1.7:7474");
  EXPECT_EQ(state_->peers().count(), 50u);
}

// A peer that speaks from a second address (another interface of its
// machine) is still the one peer: the address it is recorded under stays the
// only one listed, so shards go to it and are counted against its row.
TEST_F(Handler, AddPeerFromASecondAddressOfAListedPeerListsNothingNew) {
  EXPECT_EQ(ask(StoreShard{"b9_0", kBob, bytes("x")}, kFromStranger), kUnauthorized);
  EXPECT_EQ(ask(AddPeer{7474, kBob, 30}, kFromStranger), P2pMessage(Ack{"203.0.113.9:7474"}));
  EXPECT_EQ(state_->peers().list(), (std::vector<std::string>{kAliceAddr, kBobAddr}));
  EXPECT_EQ(row_of(kBob)->addr, kBobAddr);
  EXPECT_EQ(quota_->list_peers().size(), 2u);
  // Its requests from the second address are still taken as its own.
  EXPECT_EQ(ask(StoreShard{"b9_0", kBob, bytes("x")}, kFromStranger), P2pMessage(Ack{"b9_0"}));
}

// One machine introducing itself under port after port gets only a few
// places; the list keeps room for other hosts.
TEST_F(Handler, AddPeerTakesOnlyAFewAddressesOfOneHost) {
  LogCapture logs;
  const std::string dave(32, 'd');
  for (uint16_t port = 2001; port <= 2010; ++port) {
    const std::string addr = "10.0.0.9:" + std::to_string(port);
    const P2pMessage expected = port <= 2004 ? P2pMessage(Ack{addr}) : error("Too many peers from this address");
    EXPECT_EQ(ask(AddPeer{port, dave, 0}, "10.0.0.9:1"), expected) << port;
  }
  EXPECT_TRUE(logged(logs, " WARN", "P2P: peer list holds 4 addresses of 10.0.0.9, rejecting AddPeer from 10.0.0.9:2005"));
  EXPECT_EQ(state_->peers().count(), 6u);
  EXPECT_EQ(row_of(dave)->addr, "10.0.0.9:2004");  // refused ones change no row
  EXPECT_EQ(ask(AddPeer{2002, dave, 0}, "10.0.0.9:1"), P2pMessage(Ack{"10.0.0.9:2002"}));  // listed already
  EXPECT_EQ(ask(AddPeer{2001, kBob, 0}, "10.0.0.10:1"), P2pMessage(Ack{"10.0.0.10:2001"}));
}

TEST_F(Handler, RemovePeerForgetsTheSenderAndMarksItsShardsLost) {
  LogCapture logs;
  core::FileRecord f{"f", 1, std::string(64, 'e'), 1, std::nullopt, {}, {}};
  f.chunks.push_back({"dd", 0, 1, false, std::string(24, '0'), 1, 1, 1});
  f.shards.push_back({"dd_0", "dd", 0, kBobAddr, std::nullopt});
  f.shards.push_back({"dd_1", "dd", 1, kAliceAddr, std::nullopt});
  testing::run_io(io_, state_->databases().with_manifest([f](core::Manifest& m) {
    m.insert_file(f);
    return true;
  }));

  EXPECT_EQ(ask(RemovePeer{7474}, "10.9.9.9:1"), P2pMessage(Ack{"10.9.9.9:7474"}));
  EXPECT_EQ(state_->peers().count(), 2u);

  EXPECT_EQ(ask(RemovePeer{7474}, kFromBob), P2pMessage(Ack{kBobAddr}));
  EXPECT_EQ(state_->peers().list(), std::vector<std::string>{kAliceAddr});
  EXPECT_FALSE(row_of(kBob));
  EXPECT_TRUE(logged(logs, " WARN", "Peer " + kBobAddr + " removed us — 1 of their shards marked lost"));
  const auto holders = testing::run_io(io_, state_->databases().with_manifest([](core::Manifest& m) {
    return std::make_pair(m.shard_holder("dd_0"), m.shard_holder("dd_1"));
  }));
  EXPECT_EQ(holders.first, "lost");
  EXPECT_EQ(holders.second, kAliceAddr);
}

TEST_F(Handler, MembershipCheckComparesTheWholeAddress) {
  EXPECT_EQ(ask(MembershipCheck{7474}, kFromBob), P2pMessage(MembershipResult{true}));
  EXPECT_EQ(ask(MembershipCheck{7475}, kFromBob), P2pMessage(MembershipResult{false}));
  EXPECT_EQ(ask(MembershipCheck{7474}, kFromStranger), P2pMessage(MembershipResult{false}));
}

// ---- routing ----

TEST_F(Handler, FindNodeRecordsWellFormedRequesters) {
  const std::string n1(64, '1'), n2(64, '2');
  EXPECT_EQ(ask(FindNode{n1, 7000, n1}, "10.0.0.1:5"), P2pMessage(FindNodeResponse{{{n1, "10.0.0.1:7000"}}}));
  // 63 digits: answered, not recorded.
  EXPECT_EQ(ask(FindNode{std::string(63, '3'), 7000, n2}, "10.0.0.3:5"),
            P2pMessage(FindNodeResponse{{{n1, "10.0.0.1:7000"}}}));
  EXPECT_EQ(ask(FindNode{std::string(64, 'F'), 7001, n2}, "10.0.0.2:5"),
            P2pMessage(FindNodeResponse{{{n1, "10.0.0.1:7000"}, {std::string(64, 'f'), "10.0.0.2:7001"}}}));
  EXPECT_EQ(ask(FindNode{n1, 7000, "xyz"}, "10.0.0.1:5"), P2pMessage(FindNodeResponse{}));
}

TEST_F(Handler, PutValueChecksAndStoresAnnouncements) {
  const std::string key(64, 'd');
  auto announce = [](const std::string& id, int64_t ts) {
    return core::serialize_node_announcement({id, {"10.0.0.4:7474"}, {}, ts});
  };
  const int64_t now = unix_now();
  const std::string upper(64, 'D');
  struct Case {
    PutValue request;
    P2pMessage reply;
  } cases[] = {
      {{std::string(63, 'd'), announce(key, now), 60}, error("Invalid DHT key format")},
      {{std::string(64, 'g'), announce(key, now), 60}, error("Invalid DHT key format")},
      {{key, Bytes(4097, ' '), 60}, error("Value too large: 4097 bytes (max 4096)")},
      {{key, bytes("{}"), 60}, error("Invalid NodeAnnouncement")},
      {{key, announce(std::string(64, 'e'), now), 60}, error("peer_id in announcement does not match key")},
      {{key, announce(key, now - 1260), 60}, error("Announcement timestamp out of range")},
      {{key, announce(key, now + 1260), 60}, error("Announcement timestamp out of range")},
      {{key, announce(key, INT64_MIN), 60}, error("Announcement timestamp out of range")},
      {{upper, announce(upper, now - 1140), 60}, P2pMessage(Ack{upper})},
      {{key, announce(key, now), 86400}, P2pMessage(Ack{key})},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(c.request, "10.0.0.4:1"), c.reply);
  // Only the announced node may store its announcement; nodes on this host
  // announce their network addresses and are taken at their word.
  EXPECT_EQ(ask(PutValue{upper, announce(upper, now), 60}, "10.0.0.5:1"),
            error("Announcement does not name the sender's address"));
  EXPECT_EQ(ask(PutValue{upper, announce(upper, now), 60}, "127.0.0.1:1"), P2pMessage(Ack{upper}));

  EXPECT_EQ(ask(GetValue{key}, kFromStranger), P2pMessage(ValueFound{key, announce(key, now)}));
  EXPECT_EQ(ask(GetValue{std::string(64, 'e')}), P2pMessage(ValueNotFound{std::string(64, 'e')}));
  // A ttl of a day lives 1200 s.
  time_.advance(std::chrono::seconds(1199));
  EXPECT_TRUE(std::holds_alternative<ValueFound>(ask(GetValue{key})));
  time_.advance(std::chrono::seconds(1));
  EXPECT_EQ(ask(GetValue{key}), P2pMessage(ValueNotFound{key}));
}

TEST_F(Handler, PutValueRefusedOverTheStoreBounds) {
  // The fixture's store holds 8 values, 2 from any one address.
  auto put = [&](char c, const std::string& from) {
    const std::string key(64, c);
    const std::string host = from.substr(0, from.find(':'));
    return ask(PutValue{key, core::serialize_node_announcement({key, {host + ":7474"}, {}, unix_now()}), 600}, from);
  };
  EXPECT_EQ(put('1', "10.0.0.1:1"), P2pMessage(Ack{std::string(64, '1')}));
  EXPECT_EQ(put('2', "10.0.0.1:2"), P2pMessage(Ack{std::string(64, '2')}));
  EXPECT_EQ(put('3', "10.0.0.1:3"), error("Value store share of this address full"));
  EXPECT_EQ(put('2', "10.0.0.1:3"), P2pMessage(Ack{std::string(64, '2')}));  // replacing is fine
  for (char c : {'4', '5', '6', '7', '8', '9'}) put(c, std::string("10.0.1.") + c + ":1");
  EXPECT_EQ(put('a', "10.0.2.1:1"), error("Value store full"));
}

}  // namespace
}  // namespace morvane::daemon::p2p
