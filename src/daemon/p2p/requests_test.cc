#include "daemon/p2p/requests.h"

#include <gtest/gtest.h>

#include "daemon/p2p/p2p_test_util.h"
#include "daemon/p2p/sim_network.h"
#include "daemon/p2p/tcp_transport.h"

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

INSTANTIATE_TEST_SUITE_P(Transports, Requests, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Sim" : "Tcp"; });

}  // namespace
}  // namespace morvane::daemon::p2p
