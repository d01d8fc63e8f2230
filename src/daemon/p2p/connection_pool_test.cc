#include "daemon/p2p/connection_pool.h"

#include <gtest/gtest.h>

#include "daemon/p2p/p2p_test_util.h"
#include "daemon/p2p/requests.h"
#include "daemon/p2p/sim_network.h"
#include "testing/sim_time.h"

namespace morvane::daemon::p2p {
namespace {

using namespace std::chrono_literals;
using morvane::testing::SimTime;
using testing::FakePeer;
using testing::run_io;
namespace msg = core::p2p;

// A kept connection is closed when its idle time ends, with no further use
// of the pool: an idle node holds no socket. The next exchange opens a new
// one, which goes the same way.
TEST(ConnectionPool, KeptConnectionsCloseWhenTheirIdleTimeEnds) {
  asio::io_context io;
  SimTime time;  // destroyed before the io_context, as it asks
  SimNetwork sim(io.get_executor(), time);
  PeerTimings timings;
  ASSERT_EQ(timings.pooled_idle, 15s);
  auto net = std::make_unique<Network>(sim.host("192.0.2.1"), timings);
  auto fake = FakePeer::start(io, *sim.host("192.0.2.2"), "192.0.2.2:7474", FakePeer::answer(msg::Ack{"x"}));
  auto store = [&] {
    const core::Bytes data{1, 2, 3};
    return run_io(io, send_store_shard(*net, data, fake->addr(), "c_1", "ab12", "", {})).ok();
  };
  auto after = [&](std::chrono::seconds d) {
    time.advance(d);
    io.restart();
    io.poll();
    return net->pool().idle_count();
  };

  ASSERT_TRUE(store());
  EXPECT_EQ(net->pool().idle_count(), 1u);
  EXPECT_EQ(after(14s), 1u);
  ASSERT_TRUE(store());  // reused: its idle time starts again
  EXPECT_EQ(fake->connections(), 1u);
  EXPECT_EQ(after(14s), 1u);
  EXPECT_EQ(after(1s), 0u);
  EXPECT_FALSE(time.next_deadline()) << "the sweep ends once nothing is kept";

  ASSERT_TRUE(store());
  EXPECT_EQ(fake->connections(), 2u);
  EXPECT_EQ(after(15s), 0u);

  // A pool dropped while its sweep waits ends the sweep.
  ASSERT_TRUE(store());
  net.reset();
  io.restart();
  io.poll();
  EXPECT_FALSE(time.next_deadline());
}

}  // namespace
}  // namespace morvane::daemon::p2p
