/*
 * Tests the bootstrap, the address rules and the announcements against scripted peers on a
 * simulated network. The Kademlia fixture builds a node with short time bounds; a test starts fake
 * peers, runs one coroutine to its end with run_io, and then looks at the routing table, the value
 * store, the requests received and the log. Pushes run detached from the round that starts them,
 * so tests call settle before they count what arrived. The address rules need no node and are
 * checked from tables of cases.
 */
#include "daemon/p2p/bootstrap.h"

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "core/protocol/checks.h"
#include "core/protocol/codec.h"
#include "daemon/discovery/discovery.h"
#include "daemon/kademlia/routing_table.h"
#include "daemon/kademlia/value_store.h"
#include "daemon/logging/log_capture.h"
#include "daemon/node/app_state.h"
#include "daemon/node/identity.h"
#include "daemon/node/test_node.h"
#include "daemon/node/wiring.h"
#include "daemon/p2p/p2p_test_util.h"
#include "daemon/p2p/peer_services.h"
#include "daemon/p2p/sim_network.h"
#include "testing/node_runtime.h"

namespace morvane::daemon::p2p {
namespace {

using namespace std::chrono_literals;
using core::P2pMessage;
using testing::FakePeer;
using testing::run_io;
namespace msg = core::p2p;

const std::string kOwnId(64, 'a');
constexpr uint16_t kOwnPort = 7474;

// With a hex digit for `c` this gives an id that parse_node_id accepts; ids made from different
// digits are distinct.
std::string hex_id(char c) { return std::string(64, c); }

// A node at 192.0.2.1 on the simulated network, with its peer services.
class Kademlia : public ::testing::Test {
 protected:
  explicit Kademlia(std::string peer_id = kOwnId) : sim_(io_.get_executor(), real_clock()) {
    // The bounds are set before the node is built, because its services receive them through the
    // options at construction.
    timings_.connect = 200ms;
    timings_.reply_base = 300ms;
    timings_.announce_first = 30ms;
    timings_.announce_every = 60ms;
    daemon::testing::TestNodeOptions o;
    o.peer_id = std::move(peer_id);
    o.p2p_port = kOwnPort;
    o.services.timings = timings_;
    node_ = std::make_unique<daemon::testing::TestNode>(io_.get_executor(), morvane::testing::real_env(),
                                                        sim_.host("192.0.2.1"),
                                                        morvane::testing::test_node_runtime(), std::move(o));
    state_ = node_->state();
  }

  std::shared_ptr<FakePeer> fake(const std::string& addr, FakePeer::Script s) {
    // The address must be "host:port": the result of the split is used unchecked, and its host
    // part picks the simulated host to listen on.
    return FakePeer::start(io_, *sim_.host(split_host_port(addr)->host), addr, std::move(s));
  }
  // Lets spawned tasks (announcement pushes) run for a while.
  void settle(Duration d = 50ms) {
    // The duration is a parameter, not a capture, so it lives in the coroutine's own frame.
    run_io(io_, [](Duration d) -> awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, d);
      co_await t.async_wait(asio::use_awaitable);
    }(d));
  }

  // Declared first and so destroyed last: the simulated network and the node are built on its
  // executor.
  asio::io_context io_;
  SimNetwork sim_;
  PeerTimings timings_;
  std::unique_ptr<daemon::testing::TestNode> node_;
  std::shared_ptr<AppState> state_;
};

TEST_F(Kademlia, BootstrapAsksEverySeedInTurnAndKeepsWellFormedPairs) {
  LogCapture logs;
  sim_.host("198.51.100.1");  // known host, nothing listening: refused
  // A valid message of the wrong type, which takes the "unexpected response" branch and not the
  // failed query one.
  auto odd = fake("198.51.100.2:7474", FakePeer::answer(msg::Pong{"x", 1, 1}));
  // Of the three pairs the first falls to the id check, the second is kept, and the third carries
  // the node's own id, which passes the checks but is not kept by the table.
  auto good = fake("198.51.100.3:7474", FakePeer::answer(msg::FindNodeResponse{
                                            {{"not-hex", "203.0.113.1:7474"},
                                             {hex_id('b'), "203.0.113.2:7474"},
                                             {kOwnId, "192.0.2.1:7474"}}}));
  // The seed that answers properly comes last, so the test also shows that a refused connection
  // and a wrong answer do not stop the loop.
  run_io(io_, bootstrap_from(state_->network.get(), state_->routing.get(), kOwnId, kOwnPort,
                             {"198.51.100.1:7474", odd->addr(), good->addr()}));

  auto& routing = state_->routing.get();
  ASSERT_EQ(routing.size(), 1u);  // neither the own id nor a seed
  EXPECT_EQ(routing.closest_peers(*kademlia::parse_node_id(hex_id('b')), 1)[0].addr, "203.0.113.2:7474");
  ASSERT_EQ(good->received().size(), 1u);
  EXPECT_EQ(good->received()[0], P2pMessage(msg::FindNode{kOwnId, kOwnPort, kOwnId}));
  EXPECT_TRUE(logs.has("Kademlia: bootstrapping from 3 seed(s)"));
  EXPECT_TRUE(logs.has("Kademlia: bootstrap query to 198.51.100.1:7474 failed: Connect 198.51.100.1:7474: "
                       "Connection refused"))
      << logs.text();
  EXPECT_TRUE(logs.has("Kademlia: unexpected response from 198.51.100.2:7474"));
  // Two, though the table holds one: the log counts the pairs that passed the checks, the own id
  // among them.
  EXPECT_TRUE(logs.has("Kademlia: 2 peer(s) discovered via 198.51.100.3:7474"));
}

TEST_F(Kademlia, BootstrapWithoutSeedsSaysNothingAndOneSeedGivesAtMostTwentyNodes) {
  {
    LogCapture logs;
    run_io(io_, bootstrap_from(state_->network.get(), state_->routing.get(), kOwnId, kOwnPort, {}));
    // With no seeds the function returns before its first log line.
    EXPECT_EQ(logs.text(), "");
  }
  msg::FindNodeResponse many;
  for (int i = 0; i < 60; ++i) {
    std::string id = hex_id('c');
    // The two leading digits make all 60 ids distinct, so duplicates cannot lower the count: i =
    // 37 gives '5' (37 % 16) and '2' (37 / 16).
    id[0] = "0123456789abcdef"[i % 16];
    id[1] = "0123456789abcdef"[i / 16];
    many.peers.emplace_back(id, "203.0.113." + std::to_string(i) + ":7474");
  }
  auto seed = fake("198.51.100.4:7474", FakePeer::answer(many));
  run_io(io_, bootstrap_from(state_->network.get(), state_->routing.get(), kOwnId, kOwnPort, {seed->addr()}));
  EXPECT_EQ(state_->routing.get().size(), core::kFindNodeMaxPeers);
}

// A seed's answer goes into the routing table unchecked by any contact, so
// an entry naming this machine (its API port among others) or its link would
// have the node send its announcements there.
TEST(SeedAnswerAddrUsable, NetworkAddressesOnlyAndLoopbackOnlyForANodeOnLoopback) {
  struct Case {
    const char* addr;
    bool usable;           // on a node that listens on a network address
    bool usable_loopback;  // on a node that listens on loopback
  };
  // The IPv6 rows without brackets rely on the last colon parting off the port: "::1:7474" must be
  // read as ::1 with port 7474 to count as loopback. The mapped rows show that ::ffff: addresses
  // are judged as the IPv4 address inside. The last four fail for a host name, port 0, a missing
  // port and empty text.
  const Case cases[] = {
      {"203.0.113.9:7474", true, true},     {"2001:db8::9:7474", true, true},
      {"[2001:db8::9]:7474", true, true},   {"::ffff:203.0.113.9:7474", true, true},
      {"127.0.0.1:7475", false, true},      {"127.9.9.9:7474", false, true},
      {"::1:7474", false, true},            {"[::ffff:127.0.0.1]:7474", false, true},
      {"0.0.0.0:7474", false, false},       {"[::]:7474", false, false},
      {"169.254.169.254:80", false, false}, {"fe80::1:7474", false, false},
      {"224.0.0.1:7474", false, false},     {"ff02::1:7474", false, false},
      {"nas.local:7474", false, false},     {"203.0.113.9:0", false, false},
      {"203.0.113.9", false, false},        {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(seed_answer_addr_usable(c.addr, false), c.usable) << c.addr;
    EXPECT_EQ(seed_answer_addr_usable(c.addr, true), c.usable_loopback) << c.addr;
  }
  EXPECT_TRUE(listens_on_loopback("127.0.0.1:7474"));
  EXPECT_TRUE(listens_on_loopback("[::1]:7474"));
  // The wildcard address also takes network connections, so a node listening there must not accept
  // loopback entries.
  EXPECT_FALSE(listens_on_loopback("0.0.0.0:7474"));
  EXPECT_FALSE(listens_on_loopback("192.0.2.1:7474"));
}

TEST_F(Kademlia, BootstrapDropsSeedEntriesThatNameThisMachineOrItsLink) {
  LogCapture logs;
  auto seed = fake("198.51.100.3:7474", FakePeer::answer(msg::FindNodeResponse{{
                                            {hex_id('b'), "127.0.0.1:7475"},
                                            {hex_id('c'), "169.254.169.254:80"},
                                            {hex_id('d'), "0.0.0.0:7474"},
                                            {hex_id('e'), "203.0.113.2:7474"},
                                        }}));
  run_io(io_, bootstrap_from(state_->network.get(), state_->routing.get(), kOwnId, kOwnPort, {seed->addr()}));
  auto& routing = state_->routing.get();
  // Loopback, link-local and unspecified entries are gone, which leaves only 'e'.
  ASSERT_EQ(routing.size(), 1u);
  EXPECT_EQ(routing.closest_peers(*kademlia::parse_node_id(hex_id('e')), 1)[0].addr, "203.0.113.2:7474");
  EXPECT_TRUE(logs.has("Kademlia: 1 peer(s) discovered via 198.51.100.3:7474")) << logs.text();

  // Nodes on loopback (tests, one machine) keep each other's loopback entries.
  run_io(io_, bootstrap_from(state_->network.get(), routing, kOwnId, kOwnPort, {seed->addr()}, true));
  // The same seed gives the same answer, but with the loopback flag set 'b' now passes as well.
  // 'c' and 'd' are still refused, and 'e' is not entered a second time, hence two.
  EXPECT_EQ(routing.size(), 2u);
  EXPECT_EQ(routing.closest_peers(*kademlia::parse_node_id(hex_id('b')), 1)[0].addr, "127.0.0.1:7475");
}

TEST(AnnouncedAddrs, ExternalAddressTakesThePeerPort) {
  struct Case {
    std::string local;
    std::optional<std::string> external;
    std::vector<std::string> addrs;
  };
  // In each row the external port is replaced by 7474. The second row then equals the local entry
  // and is left out, an IPv6 host gets its brackets back, and with neither address known the list
  // is empty.
  const Case cases[] = {
      {"192.0.2.1", "203.0.113.7:40000", {"192.0.2.1:7474", "203.0.113.7:7474"}},
      {"192.0.2.1", "192.0.2.1:40000", {"192.0.2.1:7474"}},  // behind no NAT: one entry
      {"", "203.0.113.7:40000", {"203.0.113.7:7474"}},
      {"192.0.2.1", "[2001:db8::5]:3478", {"192.0.2.1:7474", "[2001:db8::5]:7474"}},
      {"192.0.2.1", std::nullopt, {"192.0.2.1:7474"}},
      {"", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(announced_addrs(c.local, kOwnPort, c.external), c.addrs) << c.local;
  }
}

TEST_F(Kademlia, RoundKeepsTheAnnouncementAndPushesItToTheClosestNodes) {
  LogCapture logs;
  std::vector<std::shared_ptr<FakePeer>> nodes;
  for (int i = 1; i <= 4; ++i) {
    nodes.push_back(fake("198.51.100." + std::to_string(i) + ":7474", FakePeer::answer(msg::Ack{"k"})));
    // Nodes 1 to 4 get ids of repeated '0' to '3', so each has its own entry in the table.
    state_->routing.get().insert(*kademlia::parse_node_id(hex_id("0123"[i - 1])), nodes.back()->addr());
  }
  // A fifth node that cannot be reached still counts as announced to.
  state_->routing.get().insert(*kademlia::parse_node_id(hex_id('9')), "203.0.113.99:7474");
  // The port 40000 must not show up in the announcement, where the peer port takes its place.
  state_->discovery.get().set_external_addr("203.0.113.7:40000");
  state_->config().update([](Config& c) { c.relay.circuit_addrs = {"198.51.100.9:7474"}; });

  const auto before = std::chrono::system_clock::now();
  // Four listening nodes and one unreachable make 5, fewer than the fanout, so all are chosen. The
  // count is of pushes started and says nothing of their outcome.
  EXPECT_EQ(run_io(io_, announce_round(p2p_task_deps(state_), [] { return std::string("192.0.2.1"); })), 5u);
  // Longer than the 200 ms connect bound, so the push to the unreachable node can run out as well.
  settle(300ms);

  auto kept = state_->values.get().get(kOwnId);
  ASSERT_TRUE(kept);
  const auto a = core::parse_node_announcement(*kept);
  EXPECT_EQ(a.peer_id, kOwnId);
  EXPECT_EQ(a.addrs, (std::vector<std::string>{"192.0.2.1:7474", "203.0.113.7:7474"}));
  EXPECT_EQ(a.circuit_relays, std::vector<std::string>{"198.51.100.9:7474"});
  // The announcement holds whole seconds and is made after `before` was taken, so a small
  // difference is allowed.
  EXPECT_NEAR(static_cast<double>(a.timestamp),
              static_cast<double>(std::chrono::system_clock::to_time_t(before)), 2);
  for (const auto& n : nodes) {
    ASSERT_EQ(n->received().size(), 1u);
    // Comparing with *kept shows that the peers receive the very bytes the node stored for itself,
    // with the same lifetime of 600 s.
    EXPECT_EQ(n->received()[0], P2pMessage(msg::PutValue{kOwnId, *kept, 600}));
  }
  EXPECT_TRUE(logs.has("announce_self: announced to 5 peers"));
}

TEST_F(Kademlia, AnnouncementsRunEveryIntervalAfterTheFirstDelay) {
  auto node = fake("198.51.100.1:7474", FakePeer::answer(msg::Ack{"k"}));
  state_->routing.get().insert(*kademlia::parse_node_id(hex_id('1')), node->addr());
  // The loop does not end by itself, so it is spawned and watched through settle; run_io on it
  // would not return.
  asio::co_spawn(io_, run_announcements(p2p_task_deps(state_), [] { return std::string(); }), asio::detached);
  settle(15ms);
  EXPECT_EQ(node->connections(), 0u);  // still in the first delay
  settle(300ms);
  // Rounds fall due at about 30, 90, 150, 210 and 270 ms, and some 315 ms have passed, so five are
  // expected; the bounds leave room for slow or uneven timers.
  EXPECT_GE(node->connections(), 3u);
  EXPECT_LE(node->connections(), 6u);
  const auto a = core::parse_node_announcement(*state_->values.get().get(kOwnId));
  // No local IP and no external address: the announcement is still stored and sent, with an empty
  // address list.
  EXPECT_TRUE(a.addrs.empty());
}

class UnhexKademlia : public Kademlia {
 protected:
  UnhexKademlia() : Kademlia("node-with-a-name") {}
};

TEST_F(UnhexKademlia, ANodeWhoseIdIsNotHexKeepsItsAnnouncementToItself) {
  // The message checked at the end is logged at debug level, so the capture needs the debug
  // filter.
  LogCapture logs(debug_log_filter());
  auto node = fake("198.51.100.1:7474", FakePeer::answer(msg::Ack{"k"}));
  // A reachable node is in the table, so the missing connection below comes from the unparsable
  // own id and not from a lack of peers.
  state_->routing.get().insert(*kademlia::parse_node_id(hex_id('1')), node->addr());
  EXPECT_EQ(run_io(io_, announce_round(p2p_task_deps(state_), [] { return std::string("192.0.2.1"); })), 0u);
  settle();
  // Values are stored under the id's text, which need not be hex, so the local copy exists even
  // though nothing was sent.
  EXPECT_TRUE(state_->values.get().get("node-with-a-name"));
  EXPECT_EQ(node->connections(), 0u);
  EXPECT_TRUE(logs.has("announce_self: routing table empty, skipping network announce"));
}

}  // namespace
}  // namespace morvane::daemon::p2p
