#include "daemon/p2p/relay_connect.h"

#include <gtest/gtest.h>

#include "daemon/p2p/p2p_test_util.h"
#include "daemon/p2p/requests.h"
#include "daemon/p2p/sim_network.h"

namespace morvane::daemon::p2p {
namespace {

using namespace std::chrono_literals;
using core::P2pMessage;
using testing::FakePeer;
using testing::run_io;
namespace msg = core::p2p;

constexpr const char* kTarget = "192.0.2.3:7474";
constexpr const char* kR1 = "198.51.100.1:7474";
constexpr const char* kR2 = "198.51.100.2:7474";
constexpr const char* kOwnId = "aaaa000000000000";
// Twenty characters, longer than the 16 that log lines show, so the CircuitConnect check below
// also proves that the whole id goes over the wire.
constexpr const char* kTargetId = "cccc111122223333cccc";

// A relay whose answers are given per handshake; once it accepts, it stands
// in for the target behind it and acknowledges whatever arrives.
FakePeer::Script relay(std::optional<P2pMessage> on_relay, std::optional<P2pMessage> on_circuit) {
  // The answers are captured by value because the script is called long after relay() has
  // returned.
  return [=](const P2pMessage& m) -> std::optional<P2pMessage> {
    if (std::holds_alternative<msg::RelayRequest>(m)) return on_relay;
    if (std::holds_alternative<msg::CircuitConnect>(m)) return on_circuit;
    return P2pMessage(msg::Ack{"via relay"});
  };
}

class RelayRoad : public ::testing::Test {
 protected:
  RelayRoad() : sim_(io_.get_executor(), real_clock()) {
    timings_.connect = 100ms;
    timings_.handshake_reply = 100ms;
    timings_.reply_base = 300ms;
    requester_ = sim_.host("192.0.2.1");
    net_ = std::make_unique<Network>(requester_, timings_);
    // The target exists but A cannot reach it directly.
    sim_.host("192.0.2.3");
    sim_.partition("192.0.2.1", "192.0.2.3");
  }

  std::shared_ptr<FakePeer> fake(const std::string& addr, FakePeer::Script s) {
    auto host = sim_.host(split_host_port(addr)->host);
    return FakePeer::start(io_, *host, addr, std::move(s));
  }

  Result<StreamPtr> connect(std::vector<std::string> candidates, std::string target_id = kTargetId) {
    return run_io(io_, connect_peer_via_relay(*net_, kTarget, target_id, kOwnId, candidates));
  }

  // Declared first because sim_ is built from its executor; it is therefore also destroyed after
  // everything that runs on it.
  asio::io_context io_;
  SimNetwork sim_;
  PeerTimings timings_;
  std::shared_ptr<Transport> requester_;
  std::unique_ptr<Network> net_;
};

TEST_F(RelayRoad, DirectWhenReachableWithoutTouchingRelays) {
  // Lifts the partition set by the fixture, so here the direct attempt can succeed.
  sim_.heal_all();
  auto target = fake(kTarget, FakePeer::answer(msg::Ack{"t"}));
  auto r1 = fake(kR1, relay(msg::RelayAccepted{}, msg::CircuitAccepted{}));
  auto road = connect({kR1});
  ASSERT_TRUE(road.ok());
  EXPECT_EQ((*road.value)->remote_address(), kTarget);
  // R1 would have accepted either request, so zero connections shows that the search ended at the
  // direct connect.
  EXPECT_EQ(r1->connections(), 0u);
}

TEST_F(RelayRoad, NoCandidatesFailsWithTheOneText) {
  auto road = connect({});
  EXPECT_FALSE(road.ok());
  EXPECT_EQ(road.failure, "Cannot reach 192.0.2.3:7474 directly or via any relay");
}

TEST_F(RelayRoad, ARejectionOrAnOddAnswerMovesOnToTheNextRelay) {
  // An answer that is neither acceptance nor rejection has to count as a failed candidate too, not
  // end the search.
  for (P2pMessage first : {P2pMessage(msg::RelayRejected{"Relay at capacity"}),
                           P2pMessage(msg::Error{"Unexpected message type"})}) {
    auto r1 = fake(kR1, relay(first, std::nullopt));
    auto r2 = fake(kR2, relay(msg::RelayAccepted{}, std::nullopt));
    // A reaches C only through R2: the store goes over the granted road.
    const core::Bytes data{9};
    auto stored = run_io(io_, send_store_shard(*net_, data, kTarget, "c_0", kOwnId, "", {kR1, kR2}));
    EXPECT_TRUE(stored.ok()) << stored.failure;
    // Both frames came over one connection: once R2 has accepted, the next frame written is meant
    // for the target.
    ASSERT_EQ(r2->received().size(), 2u);
    EXPECT_EQ(r2->received()[0], P2pMessage(msg::RelayRequest{"", kTarget}));
    EXPECT_EQ(r2->received()[1], P2pMessage(msg::StoreShard{"c_0", kOwnId, data}));
    r1->stop();
    r2->stop();
    // Gives work left over from the two stops a turn on the io context before the next round
    // starts peers on the same addresses.
    run_io(io_, []() -> awaitable<void> { co_return; }());
  }
}

TEST_F(RelayRoad, TheTargetItselfIsSkippedAsACandidate) {
  auto r1 = fake(kR1, relay(msg::RelayAccepted{}, std::nullopt));
  const size_t before = sim_.connects();
  auto road = connect({kTarget, kR1});
  ASSERT_TRUE(road.ok());
  // One direct attempt and R1; the target was not tried as a relay.
  EXPECT_EQ(sim_.connects() - before, 2u);
}

TEST_F(RelayRoad, CircuitsOnlyWithAKnownPeerId) {
  auto r1 = fake(kR1, relay(msg::RelayRejected{"Relay disabled on this node"}, msg::CircuitAccepted{}));
  auto unknown = connect({kR1}, "");
  EXPECT_EQ(unknown.failure, "Cannot reach 192.0.2.3:7474 directly or via any relay");
  ASSERT_EQ(r1->received().size(), 1u);
  EXPECT_TRUE(std::holds_alternative<msg::RelayRequest>(r1->received()[0]));

  // The same candidate, refusing to relay, accepts as a circuit relay.
  auto known = connect({kR1});
  ASSERT_TRUE(known.ok()) << known.failure;
  // One RelayRequest from the first search, then a RelayRequest and a CircuitConnect from the
  // second: 1 + 2 = 3. The circuit comes last because the relay phase runs first.
  ASSERT_EQ(r1->received().size(), 3u);
  EXPECT_EQ(r1->received()[2], P2pMessage(msg::CircuitConnect{kTargetId, kOwnId}));
}

TEST_F(RelayRoad, AHungRelayHoldsTheSearchOnlyForTheHandshakeBound) {
  sim_.listen_hung(kR1);
  auto r2 = fake(kR2, relay(msg::RelayAccepted{}, std::nullopt));
  const auto start = std::chrono::steady_clock::now();
  auto road = connect({kR1, kR2});
  ASSERT_TRUE(road.ok()) << road.failure;
  // The direct connect and the hung handshake are bounded by 100 ms apiece, so 2 s leaves ample
  // room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(r2->connections(), 1u);
}

}  // namespace
}  // namespace morvane::daemon::p2p
