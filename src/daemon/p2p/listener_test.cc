#include "daemon/p2p/listener.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "daemon/p2p/serving_test_util.h"
#include "daemon/p2p/tcp_transport.h"
#include "testing/ports.h"
#include "testing/node_runtime.h"

namespace morvane::daemon::p2p {
namespace {

using core::P2pMessage;
using testing::run_io;
namespace msg = core::p2p;

constexpr const char* kServer = "198.51.100.1:7474";

// A reply variant sent as a request: every handler answers it with the same
// refusal and keeps the connection, so it probes "served and still open".
const P2pMessage kProbe = msg::Ack{"probe"};
const P2pMessage kProbeAnswer = msg::Error{"Unexpected message type"};

TEST(KnownPeer, MatchesTheHostPartOfAnEntryByteForByte) {
  struct Case {
    const char* remote_ip;
    std::vector<std::string> peers;
    bool known;
  };
  const Case cases[] = {
      {"192.168.1.20", {"192.168.1.20:7474"}, true},
      {"192.168.1.20", {"10.0.0.1:7474", "192.168.1.20:9000"}, true},  // any port
      {"192.168.1.2", {"192.168.1.20:7474"}, false},
      {"fe80::1", {"fe80::1:7474"}, true},     // unbracketed v6: text before the last ':'
      {"fe80::1", {"[fe80::1]:7474"}, false},  // bracketed entries never match
      {"::ffff:192.0.2.1", {"192.0.2.1:7474"}, false},  // a mapped address stays v6
      {"::ffff:192.0.2.1", {"::ffff:192.0.2.1:7474"}, true},
      {"192.168.1.20", {"nas.local:7474"}, false},  // host names never match
      {"192.168.1.20", {"192.168.1.20"}, false},    // no port
      {"0.0.0.0", {"0.0.0.0:7474"}, true},
      {"", {":7474"}, false},
      {"192.168.1.20", {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_known_peer(c.remote_ip, c.peers), c.known)
        << c.remote_ip << " against " << (c.peers.empty() ? "" : c.peers.front());
  }
}

class PeerListener : public testing::ServingTest {};

TEST_F(PeerListener, OneConnectionServesRequestsInSequence) {
  start_node("198.51.100.1");
  auto s = dial("192.0.2.1", kServer);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ask(s, kProbe), kProbeAnswer);
}

TEST_F(PeerListener, The65thConnectionIsDroppedAndTheFirst64AreServed) {
  LogCapture log;
  start_node("198.51.100.1");
  // Every permit, none over an address's share.
  std::vector<StreamPtr> held;
  for (size_t host = 0; host < kListenerPermits / kPermitsPerAddress; ++host) {
    for (size_t i = 0; i < kPermitsPerAddress; ++i) {
      held.push_back(dial("192.0.2." + std::to_string(10 + host), kServer));
      ASSERT_EQ(ask(held.back(), kProbe), kProbeAnswer);
    }
  }
  auto extra = dial("192.0.2.50", kServer);
  EXPECT_TRUE(closed_within(extra, 1s));
  EXPECT_NE(log.text().find("P2P: connection limit reached (64), dropping " + extra->local_address()),
            std::string::npos)
      << log.text();
  for (const auto& s : {held.front(), held.back()}) EXPECT_EQ(ask(s, kProbe), kProbeAnswer);

  // A permit comes back when its connection ends.
  held.front()->close();
  run_for(50ms);
  auto next = dial("192.0.2.50", kServer);
  EXPECT_EQ(ask(next, kProbe), kProbeAnswer);
}

TEST_F(PeerListener, OneAddressHoldsOnlyItsShareOfThePermits) {
  LogCapture log;
  start_node("198.51.100.1");
  std::vector<StreamPtr> held;
  for (size_t i = 0; i < kPermitsPerAddress; ++i) {
    held.push_back(dial("203.0.113.7", kServer));
    ASSERT_EQ(ask(held.back(), kProbe), kProbeAnswer);
  }
  auto over = dial("203.0.113.7", kServer);
  EXPECT_TRUE(closed_within(over, 1s));
  EXPECT_NE(log.text().find("P2P: connection limit for 203.0.113.7 reached (32), dropping " +
                            over->local_address()),
            std::string::npos)
      << log.text();
  // Other addresses still get in.
  auto other = dial("203.0.113.8", kServer);
  EXPECT_EQ(ask(other, kProbe), kProbeAnswer);
}

TEST_F(PeerListener, AnIdleConnectionIsClosed) {
  PeerTimings t = timings_;
  t.connection_idle = 150ms;
  start_node("198.51.100.1", {}, {}, t);
  auto s = dial("192.0.2.1", kServer);
  EXPECT_EQ(ask(s, kProbe), kProbeAnswer);  // the bound counts between frames
  EXPECT_TRUE(closed_within(s, 1s));
}

TEST_F(PeerListener, AFrameThatStopsMidWayIsCutOff) {
  // Long idle bound, short progress bound: only the latter can end this.
  PeerTimings t = timings_;
  t.connection_idle = 10s;
  t.reply_base = 150ms;
  LogCapture log;
  start_node("198.51.100.1", {}, {}, t);
  auto s = dial("192.0.2.1", kServer);
  const core::Bytes frame = encode_frame(kProbe);
  const std::array<core::ByteView, 1> half{core::ByteView(frame.data(), frame.size() / 2)};
  run_io(io_, s->write_all(half));
  EXPECT_TRUE(closed_within(s, 2s));
  EXPECT_NE(log.text().find("Error reading from 192.0.2.1:"), std::string::npos) << log.text();
}

TEST_F(PeerListener, AnOverLongFrameEndsTheConnectionWithTheWarning) {
  LogCapture log;
  start_node("198.51.100.1");
  auto s = dial("192.0.2.1", kServer);
  const std::array<uint8_t, 4> head{0x01, 0x00, 0x00, 0x02};  // 33554433
  const std::array<core::ByteView, 1> part{core::ByteView(head.data(), head.size())};
  run_io(io_, s->write_all(part));
  EXPECT_TRUE(closed_within(s, 1s));
  EXPECT_NE(log.text().find("Error reading from " + s->local_address() +
                            ": P2P message too large: 33554433 bytes (max 33554432)"),
            std::string::npos)
      << log.text();
}

// A listener whose accept fails every time, as when descriptors run out.
class FailingTransport : public Transport {
 public:
  struct State {
    int accepts = 0;
  };
  explicit FailingTransport(std::shared_ptr<State> state) : state_(std::move(state)) {}
  awaitable<StreamPtr> connect(std::string, std::optional<Duration>) override {
    throw IoError::not_resolved();
  }
  awaitable<std::unique_ptr<p2p::Listener>> listen(std::string) override {
    co_return std::make_unique<Failing>(state_);
  }
  Clock& clock() const override { return real_clock(); }

 private:
  class Failing : public p2p::Listener {
   public:
    explicit Failing(std::shared_ptr<State> s) : s_(std::move(s)) {}
    awaitable<StreamPtr> accept() override {
      ++s_->accepts;
      throw IoError(IoErrorKind::Other, "Too many open files");
      co_return nullptr;
    }
    std::string local_address() const override { return "0.0.0.0:7474"; }
    void close() override {}

   private:
    std::shared_ptr<State> s_;
  };
  std::shared_ptr<State> state_;
};

TEST_F(PeerListener, AcceptErrorsBackOffInsteadOfSpinning) {
  LogCapture log;
  auto accepts = std::make_shared<FailingTransport::State>();
  daemon::testing::TestNodeOptions o;
  o.services.timings.accept_backoff_min = 20ms;
  o.services.timings.accept_backoff_max = 80ms;
  daemon::testing::TestNode node(io_.get_executor(), morvane::testing::real_env(),
                                 std::make_shared<FailingTransport>(accepts),
                                 morvane::testing::test_node_runtime(), std::move(o));
  run_io(io_, node.listen("0.0.0.0:7474"));
  // Waits 20, 40, 80, 80, 80 ms after the failures: six accepts in 330 ms.
  run_for(330ms);
  EXPECT_GE(accepts->accepts, 5);
  EXPECT_LE(accepts->accepts, 7);
  EXPECT_EQ(log.count("P2P accept error: Too many open files"), static_cast<size_t>(accepts->accepts));
}

bool ipv6_loopback_available() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Over real sockets: the daemon's two TCP listeners on one port, the IPv6
// one bound to its own family only (else it would take the IPv4 port too).
TEST(ListenerTcp, ServesOverLoopbackAndTheIpv6ListenerKeepsToItsFamily) {
  asio::io_context io;
  LogCapture log;
  auto tcp = std::make_shared<TcpTransport>(io.get_executor(), real_clock(), io.get_executor());
  daemon::testing::TestNodeOptions o;
  o.services.timings = PeerTimings{};
  daemon::testing::TestNode node(io.get_executor(), morvane::testing::real_env(), tcp,
                                 morvane::testing::test_node_runtime(), std::move(o));
  // Both listeners share one port. A port free a moment ago may have gone
  // since, to another test's listener or outgoing connection (the same
  // range), on either family: the pair is then tried on another.
  const bool v6 = ipv6_loopback_available();
  const std::string in_use = std::generic_category().message(EADDRINUSE);
  std::string port;
  for (int attempt = 0; attempt < 20 && port.empty(); ++attempt) {
    const std::string p = std::to_string(morvane::testing::free_port());
    try {
      run_io(io, node.listen("0.0.0.0:" + p));
      if (v6) run_io(io, node.listen("[::]:" + p));
      port = p;
    } catch (const IoError& e) {
      if (e.what() != in_use) throw;
    }
  }
  ASSERT_FALSE(port.empty()) << "no port free on both families in 20 tries";
  EXPECT_NE(log.text().find("P2P listener started on 0.0.0.0:" + port), std::string::npos);

  auto exchange = [&](const std::string& addr) {
    return run_io(io, [](std::shared_ptr<TcpTransport> tcp, std::string addr) -> awaitable<P2pMessage> {
      auto s = co_await tcp->connect(addr, 1s);
      co_await write_message(*s, kProbe);
      co_return co_await read_message(*s, FrameRead{kMaxFrameBody, std::nullopt, 2s});
    }(tcp, addr));
  };
  EXPECT_EQ(exchange("127.0.0.1:" + port), kProbeAnswer);

  if (!v6) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_EQ(exchange("[::1]:" + port), kProbeAnswer);
}

}  // namespace
}  // namespace morvane::daemon::p2p
