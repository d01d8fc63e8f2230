#include "daemon/p2p/relay_server.h"

#include <gtest/gtest.h>

#include "daemon/p2p/relay_connect.h"
#include "daemon/p2p/requests.h"
#include "daemon/p2p/serving_test_util.h"

namespace morvane::daemon::p2p {
namespace {

using core::P2pMessage;
using testing::FakePeer;
using testing::run_io;
namespace msg = core::p2p;

// A is the requester, R the relay, C the target; A cannot reach C itself.
constexpr const char* kA = "192.0.2.1";
constexpr const char* kAAddr = "192.0.2.1:7474";
constexpr const char* kR = "198.51.100.1";
constexpr const char* kRAddr = "198.51.100.1:7474";
constexpr const char* kC = "192.0.2.3";
constexpr const char* kCAddr = "192.0.2.3:7474";
// Sixteen hex digits is the shortest id that registration accepts, and also what log lines show,
// so both ids appear there whole.
constexpr const char* kAId = "aaaa0000aaaa0000";
constexpr const char* kCId = "cccc0000cccc0000";

TEST(RelayableIp, LocalAndLinkScopedAddressesAreRefused) {
  struct Case {
    const char* ip;
    bool ok;
  };
  const Case cases[] = {
      {"192.0.2.3", true},          {"198.51.100.7", true},        {"2001:db8::1", true},
      {"127.0.0.1", false},         {"127.1.2.3", false},          {"0.0.0.0", false},
      {"0.1.2.3", false},           {"169.254.169.254", false},    {"224.0.0.1", false},
      {"239.255.255.250", false},   {"::1", false},                {"::", false},
      {"fe80::1", false},           {"ff02::1", false},            {"::ffff:127.0.0.1", false},
      {"::ffff:169.254.1.1", false}, {"::ffff:192.0.2.3", true},    {"nas.local", true},
      // A relay bridges to its own known peers, a home network's among them.
      {"192.168.1.5", true},        {"10.0.0.1", true},            {"fd00::1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(relayable_ip(c.ip), c.ok) << c.ip;
}

class RelayServer : public testing::ServingTest {
 protected:
  RelayServer() {
    sim_.host(kA);
    sim_.host(kC);
    // R still reaches both sides, which leaves it as the only road between A and C.
    sim_.partition(kA, kC);
  }

  std::shared_ptr<AppState> start_relay(std::vector<std::string> peers, size_t limit = 10,
                                        bool circuits_on = true) {
    // relay.enabled is left at the node's default; the test of relay refusals is the one that
    // switches it.
    return start_node(kR, std::move(peers), [&](Config& c) {
      c.relay.max_connections = limit;
      c.relay.circuit_enabled = circuits_on;
    });
  }

  // C parks a connection at R under `id`; the reply to the registration.
  std::pair<StreamPtr, P2pMessage> register_at_relay(const std::string& id, const std::string& from = kC) {
    // The stream is returned along with the reply because the test plays C on it: it reads the
    // hand-over there, exchanges frames and closes it.
    auto s = dial(from, kRAddr);
    auto reply = ask(s, msg::CircuitRegister{id, 7474});
    return {s, reply};
  }

  Result<StreamPtr> road_from_a(const std::string& target, const std::string& target_id) {
    // This Network lives only for the search; the stream it returns is used after it is gone.
    Network net(sim_.host(kA), timings_);
    return run_io(io_, connect_peer_via_relay(net, target, target_id, kAId, {kRAddr}));
  }

  P2pMessage exchange(const StreamPtr& s, const P2pMessage& m) {
    Network net(sim_.host(kA), timings_);
    auto r = run_io(io_, exchange_on(net, *s, m));
    EXPECT_TRUE(r.ok()) << r.failure;
    // A failure becomes an Error message carrying its text, so the caller's comparison fails with
    // the reason in view instead of reading an absent value.
    return r.ok() ? *r.value : P2pMessage(msg::Error{r.failure});
  }
};

// Rows before the last two also meet conditions of later refusals, so the reply shows which check
// wins. In the first, a stranger asks a full relay for an unlisted target, yet the answer is that
// relaying is disabled.
TEST_F(RelayServer, RelayRefusalsInOrderOfPrecedence) {
  struct Case {
    const char* name;
    bool enabled;
    bool requester_known;
    std::string target;
    bool full;
    std::string reason;
  };
  const std::string unreachable = "192.0.2.9:7474";
  const Case cases[] = {
      {"disabled", false, false, "203.0.113.1:1", true, "Relay disabled on this node"},
      {"stranger", true, false, "203.0.113.1:1", true, "Requester is not a known peer of this relay"},
      {"spacing", true, true, "192.0.2.9:7474 ", true, "Target is not a known peer of this relay"},
      {"case", true, true, "NAS.local:7474", true, "Target is not a known peer of this relay"},
      {"loopback", true, true, "127.0.0.1:7474", true, "Target address is not relayable"},
      {"mapped loopback", true, true, "[::ffff:127.0.0.1]:7474", true, "Target address is not relayable"},
      {"full", true, true, unreachable, true, "Relay at capacity"},
      {"unreachable", true, true, unreachable, false, "Cannot reach 192.0.2.9:7474"},
  };
  std::vector<std::string> peers = {unreachable, "nas.local:7474", "127.0.0.1:7474",
                                    "[::ffff:127.0.0.1]:7474"};
  auto relay = start_relay(peers, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Settings are read anew for each request, so the change applies to the connection dialled
    // below without restarting the node.
    relay->config().update([&](Config& cfg) { cfg.relay.enabled = c.enabled; });
    auto list = peers;
    if (c.requester_known) list.push_back(kAAddr);
    relay->peers().restore(list, {});
    std::optional<RelaySlot> busy;
    // With a limit of 1 this single slot fills the relay. It goes back when busy leaves scope at
    // the end of the round, so the next row starts from zero.
    if (c.full) busy = circuits(relay).take_relay_slot(1);

    auto s = dial(kA, kRAddr);
    EXPECT_EQ(ask(s, msg::RelayRequest{"", c.target}), P2pMessage(msg::RelayRejected{c.reason}));
    EXPECT_TRUE(closed_within(s, 1s));
    // The 1 is the test's own slot. The 0 in the unreachable row shows that the slot taken ahead
    // of the failed connect was given back.
    EXPECT_EQ(circuits(relay).relay_active(), c.full ? 1u : 0u);
  }
}

TEST_F(RelayServer, AReachesCOnlyThroughR) {
  LogCapture log;
  auto c = FakePeer::start(io_, *sim_.host(kC), kCAddr, FakePeer::answer(msg::Ack{"stored at C"}));
  auto relay = start_relay({kAAddr, kCAddr});
  auto road = road_from_a(kCAddr, "");
  ASSERT_TRUE(road.ok()) << road.failure;
  EXPECT_EQ(exchange(*road.value, msg::GetShard{"f_1"}), P2pMessage(msg::Ack{"stored at C"}));
  // The exchange is over, yet the slot is still taken: it belongs to the bridge, not to a single
  // request.
  EXPECT_EQ(circuits(relay).relay_active(), 1u);
  ASSERT_EQ(c->remotes().size(), 1u);
  EXPECT_EQ(split_host_port(c->remotes()[0])->host, kR);  // C saw R, not A
  // The RelayRequest stops at R; C receives only what A wrote after the acceptance.
  EXPECT_EQ(c->received(), std::vector<P2pMessage>{msg::GetShard{"f_1"}});
  EXPECT_NE(log.text().find("Relay: bridging 192.0.2.1:"), std::string::npos);
  EXPECT_NE(log.text().find(std::string("→ ") + kCAddr), std::string::npos);

  (*road.value)->close();  // the bridge ends with either side
  // The relay's coroutine needs a turn to notice the close, end the bridge and give back its slot.
  run_for(50ms);
  EXPECT_EQ(circuits(relay).relay_active(), 0u);
}

TEST_F(RelayServer, ATargetThatAcceptsAndNeverAnswersDoesNotHoldTheRelayOrTheCaller) {
  sim_.listen_hung(kCAddr);
  auto relay = start_relay({kAAddr, kCAddr});
  auto road = road_from_a(kCAddr, "");
  // The road counts as open although C stays silent, because RelayAccepted comes from R as soon as
  // its connect to C succeeds.
  ASSERT_TRUE(road.ok()) << road.failure;
  Network net(sim_.host(kA), timings_);
  const auto start = std::chrono::steady_clock::now();
  auto r = run_io(io_, exchange_on(net, **road.value, msg::GetShard{"f_1"}));
  EXPECT_FALSE(r.ok());
  // The caller's own reply timeout ends the wait; the extra 500 ms is slack for the machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, timings_.reply_base + 500ms);
  (*road.value)->close();
  run_for(50ms);
  EXPECT_EQ(circuits(relay).relay_active(), 0u);
}

TEST_F(RelayServer, AnIdleBridgeEnds) {
  PeerTimings t = timings_;
  // Only the idle limit is shortened, so the close seen below comes from the bridge timing out and
  // not from another bound.
  t.connection_idle = 150ms;
  auto c = FakePeer::start(io_, *sim_.host(kC), kCAddr, FakePeer::answer(msg::Ack{"c"}));
  auto relay = start_node(kR, {kAAddr, kCAddr}, {}, t);
  auto road = road_from_a(kCAddr, "");
  ASSERT_TRUE(road.ok());
  EXPECT_EQ(exchange(*road.value, msg::GetShard{"f_1"}), P2pMessage(msg::Ack{"c"}));
  // Neither A nor C closes anything here, so the end must come from the relay, due after 150 ms
  // without traffic.
  EXPECT_TRUE(closed_within(*road.value, 1s));
  EXPECT_EQ(circuits(relay).relay_active(), 0u);
}

TEST_F(RelayServer, CircuitRegisterRefusals) {
  struct Case {
    std::string id;
    bool circuits_on;
    P2pMessage reply;
  };
  const P2pMessage invalid = msg::CircuitRejected{"Invalid peer_id format"};
  // Both length limits are tested from either side: 15 and 129 characters are refused, 16 and 128
  // pass. The fourth row has the right length but ends in g, which is no hex digit; upper case is
  // accepted. The first row's id is valid, so its refusal comes from the switch alone.
  const Case cases[] = {
      {kCId, false, msg::CircuitRejected{"Circuit relay disabled on this node"}},
      {std::string(15, 'a'), true, invalid},
      {std::string(129, 'a'), true, invalid},
      {"cccc0000cccc000g", true, invalid},
      {std::string(16, 'A'), true, msg::CircuitRegistered{}},
      {std::string(128, 'f'), true, msg::CircuitRegistered{}},
  };
  auto relay = start_relay({});  // relaying itself stays on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    relay->config().update([&](Config& cfg) { cfg.relay.circuit_enabled = c.circuits_on; });
    // Two rows register successfully from C's address, which stays within the two registrations an
    // unlisted address may hold.
    auto [s, reply] = register_at_relay(c.id);
    EXPECT_EQ(reply, c.reply);
    if (!std::holds_alternative<msg::CircuitRegistered>(c.reply)) {
      EXPECT_TRUE(closed_within(s, 1s));
    }
  }
}

TEST_F(RelayServer, ARegistrationNobodyJoinsExpires) {
  PeerTimings t = timings_;
  t.circuit_wait = 150ms;
  auto relay = start_node(kR, {kAAddr}, [](Config& c) { c.relay.circuit_enabled = true; }, t);
  auto [s, reply] = register_at_relay(kCId);
  ASSERT_EQ(reply, P2pMessage(msg::CircuitRegistered{}));
  // Already true when the reply arrives, because the entry is added before CircuitRegistered is
  // written.
  EXPECT_TRUE(circuits(relay).is_registered(kCId));
  EXPECT_TRUE(closed_within(s, 1s));
  EXPECT_FALSE(circuits(relay).is_registered(kCId));
  auto a = dial(kA, kRAddr);
  // An expired registration gets the same answer as an id that was never registered.
  EXPECT_EQ(ask(a, msg::CircuitConnect{kCId, kAId}),
            P2pMessage(msg::CircuitRejected{"Target peer not registered on this relay"}));
}

// C registered at R; R does not list C, so A's relay attempt fails and the
// circuit carries the request. C serves the joined connection itself.
TEST_F(RelayServer, ACircuitJoinsARequesterToTheRegisteredNodeOnce) {
  LogCapture log;
  auto relay = start_relay({kAAddr});
  auto [parked, reply] = register_at_relay(kCId);
  ASSERT_EQ(reply, P2pMessage(msg::CircuitRegistered{}));

  auto road = road_from_a(kCAddr, kCId);
  ASSERT_TRUE(road.ok()) << road.failure;
  // Joining takes the entry out of the registry, so a registration serves one requester; to be
  // reached again, C has to register anew.
  EXPECT_FALSE(circuits(relay).is_registered(kCId));
  // The notice naming the requester precedes any byte from A, so the parked side reads it first
  // and A's own frames after it.
  EXPECT_EQ(receive(parked), P2pMessage(msg::CircuitConnected{kAId}));
  send(*road.value, msg::GetShard{"f_1"});
  EXPECT_EQ(receive(parked), P2pMessage(msg::GetShard{"f_1"}));
  send(parked, msg::Ack{"from C"});
  EXPECT_EQ(receive(*road.value), P2pMessage(msg::Ack{"from C"}));
  // This slot was taken by the coroutine serving A and handed over with A's stream to the one
  // serving C, which holds it while bridging.
  EXPECT_EQ(circuits(relay).relay_active(), 1u);

  // While bridged, a second requester finds no registration.
  auto again = dial(kA, kRAddr);
  EXPECT_EQ(ask(again, msg::CircuitConnect{kCId, kAId}),
            P2pMessage(msg::CircuitRejected{"Target peer not registered on this relay"}));

  // Closing C's end is enough: the bridge closes A's end too, and the short run after that lets
  // the relay release the slot and write its closing line.
  parked->close();
  EXPECT_TRUE(closed_within(*road.value, 1s));
  run_for(20ms);
  EXPECT_EQ(circuits(relay).relay_active(), 0u);
  EXPECT_NE(log.text().find("Circuit: cccc0000cccc0000 registered (192.0.2.3:"), std::string::npos);
  EXPECT_NE(log.text().find("Circuit: bridge aaaa0000aaaa0000 ↔ cccc0000cccc0000 closed"),
            std::string::npos)
      << log.text();
}

// The requester names itself: what it names reaches the log escaped, so a
// line feed in it cannot start a forged line.
TEST_F(RelayServer, ARequestersClaimedIdIsLoggedEscaped) {
  LogCapture log;
  auto relay = start_relay({kAAddr});
  auto [parked, reply] = register_at_relay(kCId);
  ASSERT_EQ(reply, P2pMessage(msg::CircuitRegistered{}));
  const std::string forged = "aa\nINFO forged\x01";
  auto a = dial(kA, kRAddr);
  EXPECT_EQ(ask(a, msg::CircuitConnect{kCId, forged}), P2pMessage(msg::CircuitAccepted{}));
  // Only the log is escaped; the parked side receives the claimed id exactly as it was sent.
  EXPECT_EQ(receive(parked), P2pMessage(msg::CircuitConnected{forged}));
  parked->close();
  EXPECT_TRUE(closed_within(a, 1s));
  run_for(20ms);

  const std::string text = log.text();
  EXPECT_EQ(text.find("\nINFO forged"), std::string::npos) << text;
  // The first line is logged by the coroutine serving the requester, the other two by the one
  // serving the registration, so all three places that print the claim are covered.
  for (const char* line : {"Circuit: aa\\nINFO forged\\u{1} (192.0.2.1:",
                           "Circuit: bridging aa\\nINFO forged\\u{1} (",
                           "Circuit: bridge aa\\nINFO forged\\u{1} ↔ cccc0000cccc0000 closed"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

TEST_F(RelayServer, CircuitsServeOnlyKnownRequesters) {
  // With an empty peer list C can still register: that step does not require a listed requester,
  // only joining does.
  auto relay = start_relay({});
  auto [parked, reply] = register_at_relay(kCId);
  ASSERT_EQ(reply, P2pMessage(msg::CircuitRegistered{}));
  auto a = dial(kA, kRAddr);
  EXPECT_EQ(ask(a, msg::CircuitConnect{kCId, kAId}),
            P2pMessage(msg::CircuitRejected{"Requester is not a known peer of this relay"}));
  // The requester is checked before the entry is taken, so a refused stranger leaves the
  // registration untouched.
  EXPECT_TRUE(circuits(relay).is_registered(kCId));
}

TEST_F(RelayServer, AtCapacityTheCounterStaysAtTheLimitAndTheRegistrationStaysReachable) {
  auto c = FakePeer::start(io_, *sim_.host(kC), kCAddr, FakePeer::answer(msg::Ack{"c"}));
  auto relay = start_relay({kAAddr, kCAddr}, 2);
  // Keeps both roads, and with them both slots, in use until the test closes one on purpose.
  std::vector<StreamPtr> bridges;
  for (int i = 0; i < 2; ++i) {
    auto road = road_from_a(kCAddr, "");
    ASSERT_TRUE(road.ok());
    bridges.push_back(*road.value);
  }
  EXPECT_EQ(circuits(relay).relay_active(), 2u);

  auto third = dial(kA, kRAddr);
  EXPECT_EQ(ask(third, msg::RelayRequest{"", kCAddr}), P2pMessage(msg::RelayRejected{"Relay at capacity"}));
  const std::string parked_id = "dddd0000dddd0000";
  // Parking uses no relay slot, so a registration is accepted even while both slots are busy.
  auto [parked, reply] = register_at_relay(parked_id, "203.0.113.4");
  ASSERT_EQ(reply, P2pMessage(msg::CircuitRegistered{}));
  auto fourth = dial(kA, kRAddr);
  // Here the entry is taken first and the slot refused after it, so the registration is still
  // there below only because it was put back.
  EXPECT_EQ(ask(fourth, msg::CircuitConnect{parked_id, kAId}),
            P2pMessage(msg::CircuitRejected{"Relay at capacity"}));
  EXPECT_EQ(circuits(relay).relay_active(), 2u);
  EXPECT_TRUE(circuits(relay).is_registered(parked_id));

  // Frees one of the two slots; the fifth request takes it and reaches the registration that the
  // fourth left in place.
  bridges.front()->close();
  run_for(50ms);
  auto fifth = dial(kA, kRAddr);
  EXPECT_EQ(ask(fifth, msg::CircuitConnect{parked_id, kAId}), P2pMessage(msg::CircuitAccepted{}));
  EXPECT_EQ(receive(parked), P2pMessage(msg::CircuitConnected{kAId}));
}

TEST_F(RelayServer, ASupersededRegistrationLeavesTheNewerOneReachable) {
  auto relay = start_relay({kAAddr});
  auto [first, r1] = register_at_relay(kCId);
  // The same id from the same address replaces the earlier registration; from a different address
  // it would be refused.
  auto [second, r2] = register_at_relay(kCId);
  ASSERT_EQ(r1, P2pMessage(msg::CircuitRegistered{}));
  ASSERT_EQ(r2, P2pMessage(msg::CircuitRegistered{}));
  EXPECT_TRUE(closed_within(first, 1s));  // the older one ends at once
  // The first coroutine cleans up after itself when its wait ends, but by its own generation, so
  // the second entry survives.
  EXPECT_TRUE(circuits(relay).is_registered(kCId));

  auto a = dial(kA, kRAddr);
  EXPECT_EQ(ask(a, msg::CircuitConnect{kCId, kAId}), P2pMessage(msg::CircuitAccepted{}));
  // The hand-over arrives on the newer connection, which shows that the id now leads there.
  EXPECT_EQ(receive(second), P2pMessage(msg::CircuitConnected{kAId}));
}

// A stranger names C's id from its own address, then parks made-up ids: C
// keeps its registration and its circuit, and one address holds only two.
TEST_F(RelayServer, AStrangerCanNeitherTakeARegisteredIdNorFillTheRegistry) {
  auto relay = start_relay({kAAddr});
  auto [parked, reply] = register_at_relay(kCId);
  ASSERT_EQ(reply, P2pMessage(msg::CircuitRegistered{}));
  const std::string stranger = "203.0.113.4";
  auto [hijack, refused] = register_at_relay(kCId, stranger);
  EXPECT_EQ(refused, P2pMessage(msg::CircuitRejected{"Peer id is registered from another address"}));
  EXPECT_TRUE(closed_within(hijack, 1s));

  std::vector<StreamPtr> held;
  for (const char* id : {"dddd0000dddd0000", "eeee0000eeee0000", "ffff0000ffff0000"}) {
    auto [s, r] = register_at_relay(id, stranger);
    held.push_back(s);
    // The size is read after the push, so it is 1, 2 and 3 over the loop: the first two ids are
    // accepted and the third exceeds the address's share.
    const P2pMessage expected = held.size() <= 2 ? P2pMessage(msg::CircuitRegistered{})
                                                 : P2pMessage(msg::CircuitRejected{"Too many registrations from this address"});
    EXPECT_EQ(r, expected) << id;
  }
  // C's own registration plus the stranger's two.
  EXPECT_EQ(circuits(relay).registered(), 3u);

  auto a = dial(kA, kRAddr);
  EXPECT_EQ(ask(a, msg::CircuitConnect{kCId, kAId}), P2pMessage(msg::CircuitAccepted{}));
  EXPECT_EQ(receive(parked), P2pMessage(msg::CircuitConnected{kAId}));
  // A frame sent after the acceptance reaches C unchanged, so the stranger's attempts did not
  // disturb the circuit.
  send(a, msg::Ping{kAId, 7474});
  EXPECT_EQ(receive(parked), P2pMessage(msg::Ping{kAId, 7474}));
}

TEST_F(RelayServer, APeerAddedMidConnectionIsKnownFromItsNextRequest) {
  auto relay = start_relay({});
  auto s = dial(kA, kRAddr);
  // An Ack is no request, so it draws an Error, but the connection stays open and the handler goes
  // on to await the next message. That makes it a way to step the handler forward once.
  EXPECT_EQ(ask(s, msg::Ack{"probe"}), P2pMessage(msg::Error{"Unexpected message type"}));
  relay->peers().restore({kAAddr}, {});
  // The request already awaited was judged by the list as it stood then;
  // the next one sees A listed: the refusal is about the target, not A.
  EXPECT_EQ(ask(s, msg::Ack{"probe"}), P2pMessage(msg::Error{"Unexpected message type"}));
  // The requester is checked before the target, so a refusal that names the target proves that A
  // now counts as known.
  EXPECT_EQ(ask(s, msg::RelayRequest{"", kCAddr}),
            P2pMessage(msg::RelayRejected{"Target is not a known peer of this relay"}));
}

}  // namespace
}  // namespace morvane::daemon::p2p
