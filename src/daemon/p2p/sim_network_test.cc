/*
 * Checks the simulated network through its public calls: the text of each connect outcome, bytes
 * held by a partition, resets, and replay from a seed. The tests use the real clock, so the
 * configured timeouts cost real time and are kept short. Each step runs to its end through run_io
 * before the next starts.
 */
#include "daemon/p2p/sim_network.h"

#include <gtest/gtest.h>

#include "daemon/p2p/p2p_test_util.h"

namespace morvane::daemon::p2p {
namespace {

using namespace std::chrono_literals;
using testing::run_io;

// The text of a failed connect, or "" when it connected.
std::string connect_text(asio::io_context& io, Transport& t, const std::string& addr, Duration bound) {
  return run_io(io, [&]() -> awaitable<std::string> {
    try {
      auto s = co_await t.connect(addr, bound);
      s->close();
      co_return "";
    } catch (const IoError& e) {
      co_return e.what();
    }
  }());
}

TEST(SimNetwork, ConnectOutcomes) {
  asio::io_context io;
  SimNetwork::Options o;
  // Lies between the two bounds used below: under 1s the network's own timeout strikes first,
  // under 10ms the caller's bound does, and the capital letter in the text shows which.
  o.silent_connect_timeout = 50ms;
  SimNetwork net(io.get_executor(), real_clock(), o);
  auto a = net.host("192.0.2.1");
  auto b = net.host("192.0.2.2");
  net.add_name("node-b.test", "192.0.2.2");
  auto l = run_io(io, b->listen("0.0.0.0:7474"));
  EXPECT_EQ(l->local_address(), "192.0.2.2:7474");

  EXPECT_EQ(connect_text(io, *a, "192.0.2.2:7474", 1s), "");
  EXPECT_EQ(connect_text(io, *a, "node-b.test:7474", 1s), "");
  EXPECT_EQ(connect_text(io, *a, "192.0.2.2:9", 1s), "Connection refused");
  EXPECT_EQ(connect_text(io, *a, "nowhere.test:7474", 1s), "could not resolve to any address");
  // Silent: an unknown address, a switched-off host, a partition.
  EXPECT_EQ(connect_text(io, *a, "203.0.113.9:7474", 1s), "Connection timed out");
  EXPECT_EQ(connect_text(io, *a, "203.0.113.9:7474", 10ms), "connection timed out");
  net.blackhole("192.0.2.2");
  EXPECT_EQ(connect_text(io, *a, "192.0.2.2:7474", 1s), "Connection timed out");
  // Lifted before the partition is set, so the next timeout can only come from the partition.
  net.blackhole("192.0.2.2", false);
  net.partition("192.0.2.1", "192.0.2.2");
  EXPECT_EQ(connect_text(io, *a, "192.0.2.2:7474", 1s), "Connection timed out");
  net.heal_all();
  EXPECT_EQ(connect_text(io, *a, "192.0.2.2:7474", 1s), "");
}

TEST(SimNetwork, BytesWaitOutAPartitionAndResetsReachBothEnds) {
  asio::io_context io;
  SimNetwork net(io.get_executor(), real_clock());
  auto a = net.host("192.0.2.1");
  auto b = net.host("192.0.2.2");
  auto l = run_io(io, b->listen("192.0.2.2:7474"));
  StreamPtr client = run_io(io, a->connect("192.0.2.2:7474", 1s));
  StreamPtr server = run_io(io, l->accept());
  EXPECT_EQ(server->remote_ip(), "192.0.2.1");

  net.partition("192.0.2.1", "192.0.2.2");
  // Completes despite the partition, because a write only queues bytes while the window has room;
  // it is the read that is held back.
  run_io(io, write_message(*client, core::p2p::Ack{"held"}));
  EXPECT_THROW(run_io(io, read_message(*server, FrameRead{kMaxFrameBody, 30ms, {}, {}})), IoError);
  net.heal_all();
  // The timed-out read took nothing: the frame arrives whole after the heal.
  EXPECT_EQ(run_io(io, read_message(*server)), core::P2pMessage(core::p2p::Ack{"held"}));

  // Names the server's IP but is checked on the client, which shows that either end's address
  // selects the connection.
  net.reset_connections("192.0.2.2");
  try {
    run_io(io, read_message(*client));
    ADD_FAILURE();
  } catch (const IoError& e) {
    EXPECT_EQ(e.kind(), IoErrorKind::ConnectionReset);
  }
}

// The same seed gives the same losses.
TEST(SimNetwork, LossIsDeterministicFromTheSeed) {
  // With zero latency and no drops, each connect makes exactly one draw, so the 32 signs mirror
  // the generator's sequence.
  auto pattern = [](uint64_t seed) {
    asio::io_context io;
    SimNetwork::Options o;
    o.seed = seed;
    o.connect_failure_rate = 0.5;
    SimNetwork net(io.get_executor(), real_clock(), o);
    auto a = net.host("192.0.2.1");
    auto l = run_io(io, net.host("192.0.2.2")->listen("192.0.2.2:7474"));
    std::string out;
    for (int i = 0; i < 32; ++i) out += connect_text(io, *a, "192.0.2.2:7474", 1s).empty() ? '+' : '-';
    return out;
  };
  const std::string first = pattern(7);
  EXPECT_EQ(first, pattern(7));
  // Both outcomes must occur, or equal patterns would prove nothing: a run with no losses at all
  // would match itself too.
  EXPECT_NE(first.find('+'), std::string::npos);
  EXPECT_NE(first.find('-'), std::string::npos);
  EXPECT_NE(first, pattern(8));
}

}  // namespace
}  // namespace morvane::daemon::p2p
