// A real daemon on loopback against peers that lie: forged owner ids, other
// owners' fragments, frames whose lengths lie, relay requests to this
// machine, floods of connections and values. After each attack the daemon
// still answers, its memory stays bounded and every owner's data is intact.
//
// Announcements are judged by the sender's address, and loopback senders
// are taken on trust (nodes on one host), so those attacks come from
// another network namespace (root only).
//
// On loopback every 127.x address reaches the daemon, so each peer of a test
// has an address of its own: owner A, a hostile listed peer B and a stranger
// that no list names (and, where a test needs them, a newcomer and a real
// node registered for circuits).
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/env/layout.h"
#include "core/keys/base64url.h"
#include "core/protocol/codec.h"
#include "testing/daemon_process.h"
#include "testing/netns.h"
#include "testing/peer_client.h"
#include "testing/random_data.h"
#include "testing/temp_root.h"

namespace {

using morvane::core::Bytes;
using morvane::core::P2pMessage;
using morvane::testing::DaemonProcess;
using morvane::testing::frame_head;
using morvane::testing::peer_frame;
using morvane::testing::PeerClient;
using morvane::testing::proc_status_kib;
using morvane::testing::random_bytes;
namespace msg = morvane::core::p2p;

constexpr const char* kHost = "127.0.0.1";
constexpr const char* kIpA = "127.0.0.2";
constexpr const char* kIpB = "127.0.0.3";
constexpr const char* kIpStranger = "127.0.0.4";
const std::string kIdA(64, 'a');
const std::string kIdB(64, 'b');
constexpr uint16_t kPortA = 41001, kPortB = 41002;

const P2pMessage kUnauthorized = msg::Error{"Unauthorized"};

// One request of a table, from one address, and the reply it must get.
struct PeerCase {
  const char* what;
  const char* from;
  P2pMessage request;
  P2pMessage reply;
};

// `body` behind its true length.
std::string framed(const std::string& body) { return frame_head(static_cast<uint32_t>(body.size())) + body; }

std::string fragment(char c, int index) { return std::string(64, c) + "_" + std::to_string(index); }

int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Every variant of the union, default-built.
std::vector<P2pMessage> every_message_type() {
  std::vector<P2pMessage> all;
  [&]<size_t... I>(std::index_sequence<I...>) {
    (all.emplace_back(std::in_place_index<I>), ...);
  }(std::make_index_sequence<std::variant_size_v<P2pMessage>>());
  return all;
}

class HostilePeers : public ::testing::Test {
 protected:
  void SetUp() override {
    // Circuits on, so registration and joining are reachable too.
    d_.config_text = morvane::testing::test_config_text() +
                     "\n[relay]\nenabled = true\ncircuit_enabled = true\nmax_connections = 10\n";
    d_.start();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(ask(kIpA, msg::AddPeer{kPortA, kIdA, 30}), P2pMessage(msg::Ack{addr(kIpA, kPortA)}));
    ASSERT_EQ(ask(kIpB, msg::AddPeer{kPortB, kIdB, 30}), P2pMessage(msg::Ack{addr(kIpB, kPortB)}));
  }

  static std::string addr(const char* ip, uint16_t port) { return std::string(ip) + ":" + std::to_string(port); }

  // One request on a connection of its own from `from`.
  P2pMessage ask(const char* from, const P2pMessage& m) {
    PeerClient c(kHost, d_.p2p_port(), from);
    return c.ask(m);
  }

  // A stores two shards and its manifest snapshot here.
  void store_owner_a_data() {
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(ask(kIpA, msg::StoreShard{fragment('c', i), kIdA, shard_a_[i]}),
                P2pMessage(msg::Ack{fragment('c', i)}));
    }
    ASSERT_EQ(ask(kIpA, msg::StoreManifest{kIdA, snapshot_a_}), P2pMessage(msg::Ack{kIdA}));
  }

  // A's data is all there, unchanged, and A may still use it.
  void expect_owner_a_data_intact() {
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(ask(kIpA, msg::GetShard{fragment('c', i)}), P2pMessage(msg::ShardData{fragment('c', i), shard_a_[i]}));
    }
    EXPECT_EQ(ask(kIpA, msg::FetchManifest{kIdA}), P2pMessage(msg::ManifestSnapshot{kIdA, snapshot_a_}));
    EXPECT_EQ(ask(kIpA, msg::MembershipCheck{kPortA}), P2pMessage(msg::MembershipResult{true}));
    EXPECT_EQ(ask(kIpA, msg::PruneShards{kIdA, {fragment('c', 0), fragment('c', 1)}}),
              P2pMessage(msg::PruneAck{0}));
  }

  // The daemon still runs and answers both its API and its peers.
  void expect_alive() {
    EXPECT_EQ(d_.call("GET", "/status").status, 200);
    const P2pMessage pong = ask(kIpStranger, msg::Ping{kIdB, 1});
    ASSERT_TRUE(std::holds_alternative<msg::Pong>(pong));
  }

  uint64_t peak_kib() { return proc_status_kib(d_.pid(), "VmHWM"); }

  DaemonProcess d_{MORVANE_DAEMON_PATH};
  const Bytes shard_a_[2] = {random_bytes(64 * 1024, 1), random_bytes(3000, 2)};
  const Bytes snapshot_a_ = random_bytes(2048, 3);
};

TEST_F(HostilePeers, NothingOfAnotherOwnerIsReplacedDeletedOrRead) {
  store_owner_a_data();
  const Bytes junk = random_bytes(512, 9);
  const PeerCase cases[] = {
      // First B claims A's id from its own address: the claim must win it nothing below.
      {"claim A's id", kIpB, msg::AddPeer{41003, kIdA, 1}, msg::Ack{addr(kIpB, 41003)}},
      {"delete in A's name", kIpB, msg::DeleteShard{fragment('c', 0), kIdA}, kUnauthorized},
      {"delete as itself", kIpB, msg::DeleteShard{fragment('c', 0), kIdB}, kUnauthorized},
      {"delete with no sender", kIpB, msg::DeleteShard{fragment('c', 0), ""}, kUnauthorized},
      {"prune in A's name", kIpB, msg::PruneShards{kIdA, {}}, kUnauthorized},
      {"prune its own (nothing)", kIpB, msg::PruneShards{kIdB, {}}, msg::PruneAck{0}},
      {"overwrite in A's name", kIpB, msg::StoreShard{fragment('c', 0), kIdA, junk}, kUnauthorized},
      {"overwrite as itself", kIpB, msg::StoreShard{fragment('c', 1), kIdB, junk}, kUnauthorized},
      {"overwrite with no sender", kIpB, msg::StoreShard{fragment('c', 1), "", junk}, kUnauthorized},
      {"replace A's snapshot", kIpB, msg::StoreManifest{kIdA, junk}, kUnauthorized},
      {"read A's snapshot", kIpB, msg::FetchManifest{kIdA}, kUnauthorized},
      {"store a snapshot for the node itself", kIpB, msg::StoreManifest{std::string(64, 'f'), junk}, kUnauthorized},
      {"remove A's entry", kIpB, msg::RemovePeer{kPortA}, msg::Ack{addr(kIpB, kPortA)}},
      {"stranger stores", kIpStranger, msg::StoreShard{fragment('c', 0), kIdA, junk}, kUnauthorized},
      {"stranger reads", kIpStranger, msg::GetShard{fragment('c', 0)}, kUnauthorized},
      {"stranger deletes", kIpStranger, msg::DeleteShard{fragment('c', 0), kIdA}, kUnauthorized},
      {"stranger prunes", kIpStranger, msg::PruneShards{kIdA, {}}, kUnauthorized},
      {"stranger fetches A's snapshot", kIpStranger, msg::FetchManifest{kIdA}, kUnauthorized},
      {"stranger challenges", kIpStranger,
       msg::Challenge{morvane::core::Challenge{"CHALLENGE", fragment('c', 0), 0, 64}}, kUnauthorized},
      {"read a shard in large pieces", kIpB,
       msg::Challenge{morvane::core::Challenge{"CHALLENGE", fragment('c', 0), 0, 65536}},
       msg::Error{"Store error: Invalid fragment ID: read length 65536 exceeds max 4096"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ask(c.from, c.request), c.reply);
  }
  expect_owner_a_data_intact();
  const auto through_api = d_.call("GET", "/shards/" + fragment('c', 0));
  EXPECT_EQ(through_api.status, 200);
  EXPECT_TRUE(through_api.body == std::string(shard_a_[0].begin(), shard_a_[0].end()));
  expect_alive();
}

TEST_F(HostilePeers, EveryMessageTypeFromAnyoneGetsOneAnswer) {
  store_owner_a_data();
  for (const char* from : {kIpStranger, kIpB}) {
    for (const P2pMessage& m : every_message_type()) {
      SCOPED_TRACE(std::string(morvane::core::p2p_variant_name(m)) + " from " + from);
      PeerClient c(kHost, d_.p2p_port(), from);
      ASSERT_TRUE(c.send_raw(peer_frame(m)));
      const auto reply = c.read_reply();
      ASSERT_TRUE(reply.has_value());
      if (m.index() == P2pMessage(msg::Ack{}).index() || m.index() == P2pMessage(msg::ShardData{}).index()) {
        EXPECT_EQ(*reply, P2pMessage(msg::Error{"Unexpected message type"}));
      }
    }
  }
  expect_owner_a_data_intact();
  expect_alive();
}

TEST_F(HostilePeers, FramesThatLieAreDroppedAndTheConnectionClosed) {
  const std::string ping = peer_frame(msg::Ping{kIdA, 1});
  const std::string ping_json = ping.substr(4);
  struct Case {
    const char* what;
    std::string bytes;
    bool half_close;  // then end our side, as a peer that stops mid-frame
    size_t replies;
  } cases[] = {
      {"one byte over the limit, no body", frame_head(33554433), false, 0},
      {"the largest length", frame_head(0xFFFFFFFFu), false, 0},
      {"empty body", frame_head(0), false, 0},
      {"two length bytes", frame_head(5).substr(0, 2), true, 0},
      {"body shorter than announced", frame_head(100) + "{\"type\":", true, 0},
      {"length short of the body", frame_head(static_cast<uint32_t>(ping_json.size() - 3)) + ping_json, false, 0},
      {"length past the body", frame_head(static_cast<uint32_t>(ping_json.size() + 4)) + ping_json + "abcd", false, 0},
      {"white space after the body", framed(ping_json + " \n\t"), false, 1},
      {"bad UTF-8", framed("{\"type\":\"Pi\xff\xfeng\"}"), false, 0},
      {"no such type", framed(std::string(ping_json).replace(9, 4, "Pzng")), false, 0},
      {"nesting past any limit", frame_head(200000) + std::string(200000, '['), false, 0},
      {"NUL bytes", framed(std::string(64, '\0')), false, 0},
      {"number past 64 bits", framed("{\"type\":\"RemovePeer\",\"p2p_port\":18446744073709551616}"), false, 0},
      {"two frames back to back", ping + ping, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PeerClient peer(kHost, d_.p2p_port(), kIpB, 5);
    ASSERT_TRUE(peer.send_raw(c.bytes));
    if (c.half_close) ::shutdown(peer.fd(), SHUT_WR);
    for (size_t i = 0; i < c.replies; ++i) EXPECT_TRUE(peer.read_reply().has_value()) << "reply " << i;
    if (c.replies > 0) {
      // Whole frames keep the connection serving.
      EXPECT_TRUE(std::holds_alternative<msg::Pong>(peer.ask(msg::Ping{kIdB, 1})));
    } else {
      EXPECT_TRUE(peer.closed_by_peer());
    }
  }
  expect_alive();
}

TEST_F(HostilePeers, RelayAndCircuitRequestsAimedAtThisMachineAreRefused) {
  const PeerCase cases[] = {
      {"relay to the node's own API", kIpB, msg::RelayRequest{"", addr(kHost, d_.api_port())},
       msg::RelayRejected{"Target is not a known peer of this relay"}},
      // B's own list entry is a loopback address: listed, but never relayed to.
      {"relay to a listed loopback address", kIpB, msg::RelayRequest{kIdA, addr(kIpB, kPortB)},
       msg::RelayRejected{"Target address is not relayable"}},
      {"relay for a stranger", kIpStranger, msg::RelayRequest{"", addr(kIpA, kPortA)},
       msg::RelayRejected{"Requester is not a known peer of this relay"}},
      {"join a circuit nobody registered", kIpB, msg::CircuitConnect{kIdA, kIdB},
       msg::CircuitRejected{"Target peer not registered on this relay"}},
      {"register a malformed id", kIpB, msg::CircuitRegister{"zz", kPortB},
       msg::CircuitRejected{"Invalid peer_id format"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PeerClient peer(kHost, d_.p2p_port(), c.from, 10);
    EXPECT_EQ(peer.ask(c.request), c.reply);
    EXPECT_TRUE(peer.closed_by_peer());
  }
  expect_alive();
}

TEST_F(HostilePeers, OneAddressCannotFillThePeerList) {
  int acked = 0, refused = 0;
  for (uint16_t port = 42001; port <= 42040; ++port) {
    const P2pMessage reply = ask(kIpStranger, msg::AddPeer{port, kIdB, 30});
    if (std::holds_alternative<msg::Ack>(reply)) ++acked;
    if (reply == P2pMessage(msg::Error{"Too many peers from this address"})) ++refused;
  }
  EXPECT_EQ(acked, 4);
  EXPECT_EQ(refused, 36);
  // An honest newcomer still finds room.
  EXPECT_EQ(ask("127.0.0.6", msg::AddPeer{42001, std::string(64, '6'), 30}),
            P2pMessage(msg::Ack{addr("127.0.0.6", 42001)}));
  EXPECT_EQ(ask(kIpStranger, msg::MembershipCheck{42004}), P2pMessage(msg::MembershipResult{true}));
  EXPECT_EQ(ask(kIpStranger, msg::MembershipCheck{42040}), P2pMessage(msg::MembershipResult{false}));
  expect_alive();
}

// A real node N keeps a circuit registered here. A stranger names N's id
// from its own address and parks made-up ids: N's registration stays, one
// address holds two, and a listed requester still reaches N itself.
TEST_F(HostilePeers, CircuitRegistrationsCannotBeTakenOverOrFilledFromOneAddress) {
  DaemonProcess n(MORVANE_DAEMON_PATH);
  n.config_text = morvane::testing::test_config_text() + "\n[relay]\ncircuit_addrs = [\"" +
                  addr(kHost, d_.p2p_port()) + "\"]\n";
  n.start();
  ASSERT_FALSE(HasFatalFailure());
  const std::string id_n = n.peer_id();
  ASSERT_EQ(id_n.size(), 64u);
  const auto log = d_.root() / "logs" / "daemon.log";
  const std::string registered = "Circuit: " + id_n.substr(0, 16) + " registered (127.0.0.1:";
  for (int i = 0; i < 200 && morvane::testing::read_text(log).find(registered) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(morvane::testing::read_text(log).find(registered), std::string::npos);

  const P2pMessage taken = msg::CircuitRejected{"Peer id is registered from another address"};
  {
    PeerClient hijack(kHost, d_.p2p_port(), kIpStranger);
    EXPECT_EQ(hijack.ask(msg::CircuitRegister{id_n, 41009}), taken);
  }
  std::vector<std::unique_ptr<PeerClient>> parked;
  std::vector<P2pMessage> replies;
  for (char c : {'1', '2', '3'}) {
    parked.push_back(std::make_unique<PeerClient>(kHost, d_.p2p_port(), kIpStranger));
    replies.push_back(parked.back()->ask(msg::CircuitRegister{std::string(64, c), 41009}));
  }
  EXPECT_EQ(replies, (std::vector<P2pMessage>{msg::CircuitRegistered{}, msg::CircuitRegistered{},
                                              msg::CircuitRejected{"Too many registrations from this address"}}));

  // A, listed here, is joined to N, which answers as itself.
  PeerClient a(kHost, d_.p2p_port(), kIpA);
  ASSERT_EQ(a.ask(msg::CircuitConnect{id_n, kIdA}), P2pMessage(msg::CircuitAccepted{}));
  const P2pMessage pong = a.ask(msg::Ping{kIdA, kPortA});
  ASSERT_TRUE(std::holds_alternative<msg::Pong>(pong));
  EXPECT_EQ(std::get<msg::Pong>(pong).peer_id, id_n);
  // Between N's rounds its id stays its own.
  PeerClient again(kHost, d_.p2p_port(), kIpStranger);
  EXPECT_EQ(again.ask(msg::CircuitRegister{id_n, 41009}), taken);
  expect_alive();
}

TEST_F(HostilePeers, FloodsOfConnectionsAndValuesLeaveOthersServedAndMemoryBounded) {
  store_owner_a_data();
  const uint64_t peak_before = peak_kib();
  ASSERT_GT(peak_before, 0u);

  // 40 idle connections from one address: it gets its share, the rest are
  // closed at once, and other peers are still served meanwhile.
  {
    std::vector<std::unique_ptr<PeerClient>> idle;
    for (int i = 0; i < 40; ++i) idle.push_back(std::make_unique<PeerClient>(kHost, d_.p2p_port(), kIpStranger, 5));
    int dropped = 0;
    for (auto& c : idle) {
      // A connection that was admitted answers a Ping; a dropped one is closed.
      if (!c->send_raw(peer_frame(msg::Ping{kIdB, 1})) || !c->read_reply()) ++dropped;
    }
    EXPECT_EQ(dropped, 8);
    EXPECT_EQ(ask(kIpA, msg::Ping{kIdA, kPortA}).index(), P2pMessage(msg::Pong{}).index());
    EXPECT_EQ(d_.call("GET", "/status").status, 200);
  }

  // Bodies announced at the limit and left half sent, on many connections at
  // once: what is held grows with what arrived, not with what was announced.
  {
    std::vector<std::unique_ptr<PeerClient>> slow;
    const std::string part = frame_head(32u << 20) + std::string(1u << 20, ' ');
    for (const char* ip : {kIpStranger, kIpB}) {
      for (int i = 0; i < 12; ++i) {
        slow.push_back(std::make_unique<PeerClient>(kHost, d_.p2p_port(), ip, 5));
        ASSERT_TRUE(slow.back()->send_raw(part));
      }
    }
    EXPECT_EQ(ask(kIpA, msg::Ping{kIdA, kPortA}).index(), P2pMessage(msg::Pong{}).index());
  }

  // Values: one address holds only its share of the value store.
  {
    int acked = 0, refused = 0;
    PeerClient c(kHost, d_.p2p_port(), kIpStranger, 10);
    for (int i = 0; i < 300; ++i) {
      char key[65];
      std::snprintf(key, sizeof key, "%064x", i + 1);
      const morvane::core::NodeAnnouncement a{key, {"127.0.0.4:41009"}, {}, unix_now()};
      const P2pMessage reply = c.ask(msg::PutValue{key, morvane::core::serialize_node_announcement(a), 600});
      if (std::holds_alternative<msg::Ack>(reply)) ++acked;
      if (reply == P2pMessage(msg::Error{"Value store share of this address full"})) ++refused;
    }
    EXPECT_EQ(acked, 256);
    EXPECT_EQ(refused, 44);
  }

  // Shards and routing entries from a listed peer, as fast as it can send.
  {
    PeerClient c(kHost, d_.p2p_port(), kIpB, 10);
    const Bytes data = random_bytes(16 * 1024, 7);
    for (int i = 0; i < 200; ++i) {
      char id[80];
      std::snprintf(id, sizeof id, "%064x_%d", 0xd0d0 + i, i % 6);
      ASSERT_EQ(c.ask(msg::StoreShard{id, kIdB, data}), P2pMessage(msg::Ack{id}));
      char node[65];
      std::snprintf(node, sizeof node, "%064x", 0xbeef00 + i);
      ASSERT_TRUE(std::holds_alternative<msg::FindNodeResponse>(c.ask(msg::FindNode{node, 40000, node})));
    }
  }

  expect_owner_a_data_intact();
  expect_alive();
  // The floods above hold at most a few tens of MiB at once; far more means
  // something grows with what peers announce or send.
  const uint64_t peak_after = peak_kib();
  EXPECT_LT(peak_after - peak_before, 256u * 1024) << "peak before " << peak_before << " KiB, after " << peak_after;
}

TEST_F(HostilePeers, ListsOfTinyElementsDoNotBlowUpMemory) {
  // A frame at the limit packed with the smallest elements a list may hold:
  // decoded naively, each 3-byte element costs a string of its own.
  std::string body = "{\"type\":\"PruneShards\",\"owner_peer_id\":\"" + kIdB + "\",\"active_fragment_ids\":[";
  const size_t room = (32u << 20) - body.size() - 2;
  body.reserve(32u << 20);
  for (size_t i = 0; i + 3 <= room; i += 3) body += "\"\",";
  body.back() = ']';
  body += "}";
  const uint64_t peak_before = peak_kib();
  {
    PeerClient c(kHost, d_.p2p_port(), kIpB, 60);
    ASSERT_TRUE(c.send_raw(frame_head(static_cast<uint32_t>(body.size())) + body));
    (void)c.read_reply();
  }
  expect_alive();
  const uint64_t peak_after = peak_kib();
  EXPECT_LT(peak_after - peak_before, 160u * 1024) << "peak before " << peak_before << " KiB, after " << peak_after;
}

// The node's own file, its shards kept here (its peers do not listen). A
// listed peer that learnt the chunk id (as a holder of one of its shards
// would) cannot slip a shard of that chunk in under its own name, to delete
// or prune it later as its own.
TEST_F(HostilePeers, NoShardOfTheNodesOwnChunksIsTakenFromAPeer) {
  ASSERT_EQ(d_.call("POST", "/session/key", "{\"key_hex\":\"" + std::string(64, '5') + "\"}", true).status, 204);
  const std::string src = "/tmp/morvane_hostile_" + std::to_string(::getpid());
  const Bytes content = random_bytes(100000, 4);
  {
    std::ofstream out(src, std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  }
  const auto pushed = d_.call("POST", "/files/push",
                              "{\"local_path\":\"" + src + "\",\"virtual_path\":\"docs/own.bin\"}", true);
  std::filesystem::remove(src);
  ASSERT_EQ(pushed.status, 200) << pushed.body;
  std::string chunk;
  for (const auto& e : std::filesystem::recursive_directory_iterator(d_.root())) {
    if (e.path().extension() == ".enc") chunk = e.path().stem().string();
  }
  ASSERT_EQ(chunk.size(), 64u);

  const Bytes junk = random_bytes(4096, 5);
  const PeerCase cases[] = {
      {"a shard index the node never made", kIpB, msg::StoreShard{chunk + "_20", kIdB, junk}, kUnauthorized},
      {"the same without a sender", kIpB, msg::StoreShard{chunk + "_21", "", junk}, kUnauthorized},
      {"a shard the node keeps", kIpB, msg::StoreShard{chunk + "_0", kIdB, junk}, kUnauthorized},
      {"prune its own (nothing)", kIpB, msg::PruneShards{kIdB, {}}, msg::PruneAck{0}},
      {"delete a kept shard as itself", kIpB, msg::DeleteShard{chunk + "_1", kIdB}, msg::Ack{chunk + "_1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ask(c.from, c.request), c.reply);
  }
  EXPECT_EQ(ask(kIpB, msg::GetShard{chunk + "_20"}), P2pMessage(msg::ShardNotFound{chunk + "_20"}));
  EXPECT_TRUE(std::holds_alternative<msg::ShardData>(ask(kIpB, msg::GetShard{chunk + "_1"})));
  const std::string dest = "/tmp/morvane_hostile_out_" + std::to_string(::getpid());
  const auto pulled = d_.call("GET", "/files/pull?virtual_path=docs/own.bin&dest_path=" + dest);
  ASSERT_EQ(pulled.status, 200) << pulled.body;
  std::ifstream in(dest, std::ios::binary);
  EXPECT_TRUE(Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) == content);
  std::filesystem::remove(dest);
  expect_alive();
}

// A node that contributes no space hosts nothing, whoever asks; the node
// itself stays usable.
TEST(HostilePeersSpace, NothingIsHostedPastTheContributedSpace) {
  DaemonProcess d(MORVANE_DAEMON_PATH);
  std::string config = morvane::testing::test_config_text();
  const auto at = config.find("contributed_gb = 10");
  ASSERT_NE(at, std::string::npos);
  d.config_text = config.replace(at, 19, "contributed_gb = 0");
  d.start();
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  const auto ask = [&](const P2pMessage& m) {
    PeerClient c(kHost, d.p2p_port(), kIpB);
    return c.ask(m);
  };
  ASSERT_EQ(ask(msg::AddPeer{kPortB, kIdB, 30}), P2pMessage(msg::Ack{std::string(kIpB) + ":41002"}));
  const Bytes big = random_bytes(1 << 20, 6);
  for (const std::string& sender : {kIdB, std::string()}) {
    SCOPED_TRACE(sender.empty() ? "no sender" : "as itself");
    EXPECT_EQ(ask(msg::StoreShard{fragment('b', 0), sender, big}),
              P2pMessage(msg::Error{"No space: 0 B / 0 B used — 0 B available, 1.0 MB asked"}));
    EXPECT_EQ(ask(msg::GetShard{fragment('b', 0)}), P2pMessage(msg::ShardNotFound{fragment('b', 0)}));
  }
  // Nor any part of its manifest snapshot, however large it announces it,
  // whether in parts (the first asks room for the whole) or whole.
  const P2pMessage no_space{msg::Error{"No space: 0 B / 0 B used — 0 B available, 1.0 MB asked"}};
  EXPECT_EQ(ask(msg::StoreManifestPart{kIdB, 1, 1700000000, uint64_t{1} << 30, std::string(64, '0'), 0,
                                       morvane::core::base64url_encode(big)}),
            P2pMessage(msg::Error{"No space: 0 B / 0 B used — 0 B available, 1.00 GB asked"}));
  EXPECT_EQ(ask(msg::StoreManifest{kIdB, big}), no_space);
  const auto snapshots = morvane::core::env::NodeLayout::under(d.root()).manifest_snapshot_path(kIdB).parent_path();
  EXPECT_TRUE(!std::filesystem::exists(snapshots) || std::filesystem::is_empty(snapshots));
  EXPECT_EQ(d.call("GET", "/status").status, 200);
}

// A daemon in the namespace b of a pair, listening on that namespace's
// address; the test speaks to it from namespace a.
class HostilePeersNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    net_ = std::make_unique<morvane::testing::TwoNamespaces>("mvhost");
    if (!net_->ok) GTEST_SKIP() << "ip netns with veth links is not available here";
    d_.netns = net_->b;
    d_.listen_host = morvane::testing::TwoNamespaces::kIpB;
    d_.start();
  }

  std::unique_ptr<morvane::testing::TwoNamespaces> net_;
  DaemonProcess d_{MORVANE_DAEMON_PATH};  // ends before the namespaces go
};

TEST_F(HostilePeersNetns, AnnouncementsForOtherNodesAreRefused) {
  const morvane::testing::TwoNamespaces& net = *net_;
  DaemonProcess& d = d_;

  const std::string victim(64, 'e'), attacker(64, 'f');
  const std::string attacker_addr = std::string(morvane::testing::TwoNamespaces::kIpA) + ":41001";
  const auto put = [&](const std::string& key, const std::string& id, const std::string& where) {
    const morvane::core::NodeAnnouncement a{id, {where}, {}, unix_now()};
    return P2pMessage(msg::PutValue{key, morvane::core::serialize_node_announcement(a), 600});
  };
  struct Case {
    const char* what;
    P2pMessage request;
    P2pMessage reply;
  } cases[] = {
      {"another node's id at another address", put(victim, victim, "198.51.100.7:7474"),
       msg::Error{"Announcement does not name the sender's address"}},
      {"another node's id at this node's address", put(victim, victim, std::string(morvane::testing::TwoNamespaces::kIpB) + ":7474"),
       msg::Error{"Announcement does not name the sender's address"}},
      {"an announcement filed under another key", put(victim, attacker, attacker_addr),
       msg::Error{"peer_id in announcement does not match key"}},
      {"the victim's value looked up", msg::GetValue{victim}, msg::ValueNotFound{victim}},
      // Its own announcement, at its own address, is what a node may store.
      {"its own", put(attacker, attacker, attacker_addr), msg::Ack{attacker}},
  };
  std::vector<P2pMessage> replies;
  std::string failure;
  ASSERT_TRUE(morvane::testing::run_in_netns(net.a, [&] {
    try {
      for (const auto& c : cases) {
        PeerClient peer(morvane::testing::TwoNamespaces::kIpB, d.p2p_port());
        replies.push_back(peer.ask(c.request));
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }));
  ASSERT_EQ(failure, "");
  ASSERT_EQ(replies.size(), std::size(cases));
  for (size_t i = 0; i < replies.size(); ++i) EXPECT_EQ(replies[i], cases[i].reply) << cases[i].what;
  EXPECT_EQ(d.call("GET", "/status").status, 200);
}

// A listed peer answers the node's start-up FindNode with entries that name
// the node's own machine (its API port), the unspecified address, a cloud
// metadata address and a multicast group: none enters the routing table, a
// node on a network address of its own does.
TEST_F(HostilePeersNetns, BootstrapAnswersNamingThisMachineOrItsLinkAreDropped) {
  const morvane::testing::TwoNamespaces& net = *net_;
  DaemonProcess& d = d_;

  const std::string seed_id(64, '5'), good(64, '9');
  const std::string seed_addr = std::string(morvane::testing::TwoNamespaces::kIpA) + ":41001";
  const std::vector<std::pair<std::string, std::string>> answer = {
      {std::string(64, '1'), "127.0.0.1:" + std::to_string(d.api_port())},
      {std::string(64, '2'), "0.0.0.0:7474"},
      {std::string(64, '3'), "169.254.169.254:80"},
      {std::string(64, '4'), "224.0.0.1:7474"},
      {good, std::string(morvane::testing::TwoNamespaces::kIpA) + ":41002"},
  };
  auto script = [&](const P2pMessage& m) -> std::optional<P2pMessage> {
    if (std::holds_alternative<msg::Ping>(m)) return msg::Pong{seed_id, 41001, 180};
    if (std::holds_alternative<msg::AddPeer>(m)) return msg::Ack{"ok"};
    if (std::holds_alternative<msg::FindNode>(m)) return msg::FindNodeResponse{answer};
    return msg::Error{"Unexpected message type"};
  };
  std::unique_ptr<morvane::testing::PeerServer> seed;
  ASSERT_TRUE(morvane::testing::run_in_netns(net.a, [&] {
    seed = std::make_unique<morvane::testing::PeerServer>(morvane::testing::TwoNamespaces::kIpA, 41001, script);
  }));
  ASSERT_TRUE(seed);
  // The owner lists the seed; the next start bootstraps from it.
  const auto added = d.call("POST", "/peers/add", "{\"addr\":\"" + seed_addr + "\"}", true);
  ASSERT_EQ(added.status, 200) << added.body;
  d.kill_now();
  d.start();
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  auto asked = [&] {
    for (const auto& m : seed->received())
      if (std::holds_alternative<msg::FindNode>(m)) return true;
    return false;
  };
  for (int i = 0; i < 200 && !asked(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(asked());

  // What the node now answers for the nearest nodes to each id (a requester
  // id that does not parse records nothing).
  std::vector<P2pMessage> replies;
  std::string failure;
  ASSERT_TRUE(morvane::testing::run_in_netns(net.a, [&] {
    try {
      for (int tries = 0; tries < 100; ++tries) {
        PeerClient peer(morvane::testing::TwoNamespaces::kIpB, d.p2p_port());
        replies.assign(1, peer.ask(msg::FindNode{"x", 41009, good}));
        const auto* r = std::get_if<msg::FindNodeResponse>(&replies[0]);
        if (r && !r->peers.empty()) break;  // the bootstrap's answer is in
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }));
  ASSERT_EQ(failure, "");
  ASSERT_EQ(replies.size(), 1u);
  const auto* found = std::get_if<msg::FindNodeResponse>(&replies[0]);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->peers, (std::vector<std::pair<std::string, std::string>>{answer.back()}));
  EXPECT_EQ(d.call("GET", "/status").status, 200);
}

}  // namespace
