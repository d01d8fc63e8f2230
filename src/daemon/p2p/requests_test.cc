#include "daemon/p2p/requests.h"

#include <gtest/gtest.h>

#include "daemon/p2p/p2p_test_util.h"
#include "daemon/p2p/sim_network.h"
#include "daemon/p2p/tcp_transport.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

namespace morvane::daemon::p2p {
namespace {

using namespace std::chrono_literals;
using core::P2pMessage;
using testing::FakePeer;
using testing::run_io;
namespace msg = core::p2p;

// The same requests over loopback TCP and over the simulated network.
class Requests : public ::testing::TestWithParam<bool> {
 public:
  Requests() {
    timings_.reply_base = 200ms;
    timings_.per_mib = 10ms;
    timings_.connect = 500ms;
    if (sim()) {
      sim_ = std::make_unique<SimNetwork>(io_.get_executor(), real_clock());
      requester_ = sim_->host("192.0.2.1");
      peer_host_ = sim_->host("192.0.2.2");
    } else {
      requester_ = std::make_shared<TcpTransport>(io_.get_executor(), real_clock(), io_.get_executor());
      peer_host_ = requester_;
    }
    net_ = std::make_unique<Network>(requester_, timings_);
  }
  bool sim() const { return GetParam(); }
  std::string peer_listen_addr() const { return sim() ? "192.0.2.2:7474" : "127.0.0.1:0"; }

  std::shared_ptr<FakePeer> peer(FakePeer::Script script) {
    return FakePeer::start(io_, *peer_host_, peer_listen_addr(), std::move(script));
  }

  // An address where nothing listens.
  std::string closed_addr() {
    if (sim()) return "192.0.2.2:7475";
    auto l = run_io(io_, requester_->listen("127.0.0.1:0"));
    std::string addr = l->local_address();
    l->close();
    return addr;
  }

  Result<Done> add_peer(const std::string& addr) {
    return run_io(io_, send_add_peer(*net_, addr, 7474, "ab12", 30));
  }
  Result<Done> delete_shard(const std::string& addr) {
    return run_io(io_, send_delete_shard(*net_, addr, "c_1", "ab12"));
  }
  Result<Done> store_shard(const std::string& addr) {
    const core::Bytes data{1, 2, 3};
    return run_io(io_, send_store_shard(*net_, data, addr, "c_1", "ab12", "", {}));
  }

  asio::io_context io_;
  PeerTimings timings_;
  std::unique_ptr<SimNetwork> sim_;
  std::shared_ptr<Transport> requester_, peer_host_;
  std::unique_ptr<Network> net_;
};

TEST_P(Requests, RepliesMapToTheirTexts) {
  using Send = Result<Done> (Requests::*)(const std::string&);
  struct Case {
    Send send;
    P2pMessage reply;
    std::string failure;  // empty: success
  } cases[] = {
      {&Requests::add_peer, msg::Ack{"anything"}, ""},
      {&Requests::add_peer, msg::Error{"Peer list full"}, "Peer list full"},
      {&Requests::add_peer, msg::Pong{"p", 1, 2}, "Unexpected response to AddPeer"},
      {&Requests::delete_shard, msg::Ack{"c_1"}, ""},
      {&Requests::delete_shard, msg::Error{"Unauthorized"}, "Unauthorized"},
      {&Requests::delete_shard, msg::Ack{}, ""},
      {&Requests::delete_shard, msg::PruneAck{1}, "Unexpected response to DeleteShard"},
      {&Requests::store_shard, msg::Ack{"a different fragment"}, ""},
      {&Requests::store_shard, msg::Error{"I/O error: disk"}, "I/O error: disk"},
      {&Requests::store_shard, msg::ShardData{"c_1", {}}, "Unexpected response"},
  };
  for (const auto& c : cases) {
    auto fake = peer(FakePeer::answer(c.reply));
    auto outcome = (this->*c.send)(fake->addr());
    EXPECT_EQ(outcome.ok(), c.failure.empty()) << outcome.failure;
    EXPECT_EQ(outcome.failure, c.failure);
    ASSERT_EQ(fake->received().size(), 1u);
    fake->stop();
    // The next case's peer takes the same address: nothing kept for this one.
    net_->pool().close_idle();
    run_io(io_, []() -> awaitable<void> { co_return; }());  // let the listener go
  }
}

TEST_P(Requests, RequestsCarryTheirFields) {
  auto fake = peer(FakePeer::answer(msg::Ack{"x"}));
  EXPECT_TRUE(add_peer(fake->addr()).ok());
  EXPECT_TRUE(delete_shard(fake->addr()).ok());
  EXPECT_TRUE(store_shard(fake->addr()).ok());
  ASSERT_EQ(fake->received().size(), 3u);
  EXPECT_EQ(fake->received()[0], P2pMessage(msg::AddPeer{7474, "ab12", 30}));
  EXPECT_EQ(fake->received()[1], P2pMessage(msg::DeleteShard{"c_1", "ab12"}));
  EXPECT_EQ(fake->received()[2], P2pMessage(msg::StoreShard{"c_1", "ab12", {1, 2, 3}}));
  // One connection per request.
  EXPECT_EQ(fake->connections(), 3u);
}

TEST_P(Requests, NothingListeningGivesTheConnectText) {
  const std::string addr = closed_addr();
  EXPECT_EQ(delete_shard(addr).failure, "Connect to " + addr + ": Connection refused");
  EXPECT_EQ(add_peer(addr).failure, "Connect to " + addr + ": Connection refused");
  // The shard road reports only its own text.
  EXPECT_EQ(store_shard(addr).failure, "Cannot reach " + addr + " directly or via any relay");
}

TEST_P(Requests, PeerClosingWithoutAnswerFails) {
  auto fake = peer([](const P2pMessage&) { return std::optional<P2pMessage>(); });
  auto outcome = add_peer(fake->addr());
  EXPECT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.failure, "unexpected end of file");
}

// A peer that takes the connection and never answers holds the caller only
// for the reply bound.
TEST_P(Requests, HungPeerDoesNotStallPastTheBound) {
  std::string addr;
  std::unique_ptr<Listener> never_accepting;
  if (sim()) {
    addr = "192.0.2.9:7474";
    sim_->listen_hung(addr);
  } else {
    // The kernel completes the handshake; nobody ever reads.
    never_accepting = run_io(io_, requester_->listen("127.0.0.1:0"));
    addr = never_accepting->local_address();
  }
  const auto start = std::chrono::steady_clock::now();
  auto outcome = add_peer(addr);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(outcome.failure, "read timed out");
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 3s);
}

awaitable<void> store_counted(const Network& net, std::string addr, size_t& done,
                              std::shared_ptr<size_t> left, asio::steady_timer& all_done) {
  const core::Bytes data{1, 2, 3};
  const std::string fragment = "c_1", own = "ab12", none;
  const std::vector<std::string> relays;
  auto sending = send_store_shard(net, data, addr, fragment, own, none, relays);
  auto sent = co_await std::move(sending);
  if (sent.ok()) ++done;
  if (--*left == 0) all_done.cancel();
}

// Shard exchanges with one peer share its connections: one after another
// they take one; many at once take at most the pool's bound, and those stay
// open for the next ones.
TEST_P(Requests, ShardExchangesReuseConnections) {
  auto fake = peer(FakePeer::answer(msg::Ack{"x"}));
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(store_shard(fake->addr()).ok());
  EXPECT_EQ(fake->connections(), 1u);

  constexpr size_t kAtOnce = 200;
  size_t done = 0;
  // Named, so its captures outlive the coroutine run below.
  auto many = [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto left = std::make_shared<size_t>(kAtOnce);
    asio::steady_timer all_done(ex, asio::steady_timer::time_point::max());
    for (size_t i = 0; i < kAtOnce; ++i) {
      auto one = store_counted(*net_, fake->addr(), done, left, all_done);
      asio::co_spawn(ex, std::move(one), asio::detached);
    }
    boost::system::error_code ec;
    co_await all_done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  };
  run_io(io_, many());
  EXPECT_EQ(done, kAtOnce);
  EXPECT_LE(fake->connections(), ConnectionPool::kBusyPerPeer);
  EXPECT_EQ(fake->received().size(), 50u + kAtOnce);
  EXPECT_EQ(net_->pool().idle_count(), fake->connections()) << "every one is kept for the next wave";
  // Plain requests keep a connection of their own.
  const size_t before = fake->connections();
  EXPECT_TRUE(delete_shard(fake->addr()).ok());
  EXPECT_EQ(fake->connections(), before + 1);
}

// A kept connection the peer has dropped meanwhile (it restarted, or its
// idle bound ran out first) costs one new connection, not the request.
TEST_P(Requests, AKeptConnectionThePeerDroppedIsReplaced) {
  if (!sim()) GTEST_SKIP() << "the simulated network breaks connections on demand";
  auto fake = peer(FakePeer::answer(msg::Ack{"x"}));
  ASSERT_TRUE(store_shard(fake->addr()).ok());
  sim_->reset_connections("192.0.2.2");
  EXPECT_TRUE(store_shard(fake->addr()).ok());
  EXPECT_EQ(fake->connections(), 2u);
  EXPECT_EQ(fake->received().size(), 2u);
}

// A new connection the peer closes mid-exchange (at its connection bound,
// or a frame it gave up on) costs one more connection, not the shard; a
// peer that keeps doing so fails the exchange after the second.
TEST_P(Requests, ANewConnectionDroppedMidExchangeIsTriedOnceMore) {
  const struct {
    size_t drops;
    bool ok;
    size_t connections;
  } cases[] = {{1, true, 2}, {2, false, 2}};
  for (const auto& c : cases) {
    auto dropped = std::make_shared<size_t>(0);
    auto fake = peer([dropped, drops = c.drops](const P2pMessage&) -> std::optional<P2pMessage> {
      if ((*dropped)++ < drops) return std::nullopt;
      return msg::Ack{"c_1"};
    });
    auto sent = store_shard(fake->addr());
    EXPECT_EQ(sent.ok(), c.ok) << c.drops << ": " << sent.failure;
    if (!c.ok) {
      EXPECT_EQ(sent.failure, "unexpected end of file");
    }
    EXPECT_EQ(fake->connections(), c.connections) << c.drops;
    fake->stop();
    net_->pool().close_idle();
    run_io(io_, []() -> awaitable<void> { co_return; }());  // let the listener go
  }
}

// Out of local ports: the failure is this node's own. No relay is tried
// (it would fail the same way) and the text does not blame the target.
TEST_P(Requests, ALocalConnectFailureIsNotBlamedOnThePeer) {
  if (!sim()) GTEST_SKIP() << "the simulated network runs out of ports on demand";
  auto fake = peer(FakePeer::answer(msg::Ack{"x"}));
  auto relay = FakePeer::start(io_, *sim_->host("192.0.2.3"), "192.0.2.3:7474",
                               FakePeer::answer(msg::RelayAccepted{}));
  sim_->starve_local_ports("192.0.2.1");
  ExchangeNote note;
  const core::Bytes data{1, 2, 3};
  auto sent = run_io(io_, send_store_shard(*net_, data, fake->addr(), "c_1", "ab12", "peer-b",
                                           {"192.0.2.3:7474"}, &note));
  EXPECT_EQ(sent.failure, "Connect to 192.0.2.2:7474: Cannot assign requested address");
  EXPECT_TRUE(note.local_failure);
  EXPECT_FALSE(note.answered);
  EXPECT_TRUE(relay->received().empty());
  EXPECT_TRUE(fake->received().empty());
}

INSTANTIATE_TEST_SUITE_P(Transports, Requests, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Sim" : "Tcp"; });

}  // namespace
}  // namespace morvane::daemon::p2p
