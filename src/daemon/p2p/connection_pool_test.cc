#include "daemon/p2p/connection_pool.h"

#include <gtest/gtest.h>

#include "daemon/p2p/p2p_test_util.h"
#include "daemon/p2p/requests.h"
#include "daemon/p2p/sim_network.h"
#include "testing/sim_time.h"

#include <optional>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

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

// After a wave of exchanges at once, its connections stay for the next
// wave a short while; the newest few stay for the whole idle time.
TEST(ConnectionPool, AWavesSurplusConnectionsCloseSooner) {
  asio::io_context io;
  SimTime time;
  SimNetwork sim(io.get_executor(), time);
  auto net = std::make_unique<Network>(sim.host("192.0.2.1"), PeerTimings{});
  auto fake = FakePeer::start(io, *sim.host("192.0.2.2"), "192.0.2.2:7474", FakePeer::answer(msg::Ack{"x"}));
  constexpr size_t kWave = 10;
  size_t stored = 0, left = 0;
  std::optional<asio::steady_timer> all_done;
  // Named, so their captures outlive the coroutines run below.
  auto one = [&]() -> awaitable<void> {
    const core::Bytes data{1, 2, 3};
    auto sending = send_store_shard(*net, data, fake->addr(), "c_1", "ab12", "", {});
    if ((co_await std::move(sending)).ok()) ++stored;
    if (--left == 0) all_done->cancel();
  };
  auto all = [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    stored = 0;
    left = kWave;
    all_done.emplace(ex, asio::steady_timer::time_point::max());
    for (size_t i = 0; i < kWave; ++i) asio::co_spawn(ex, one(), asio::detached);
    boost::system::error_code ec;
    co_await all_done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  };
  auto wave = [&] {
    run_io(io, all());
    return stored;
  };
  auto after = [&](std::chrono::seconds d) {
    time.advance(d);
    io.restart();
    io.poll();
    return net->pool().idle_count();
  };

  ASSERT_EQ(wave(), kWave);
  EXPECT_EQ(fake->connections(), kWave);
  EXPECT_EQ(net->pool().idle_count(), kWave);
  EXPECT_EQ(after(2s), kWave);
  ASSERT_EQ(wave(), kWave);  // the next wave takes the kept ones
  EXPECT_EQ(fake->connections(), kWave);
  EXPECT_EQ(after(1s), kWave);
  EXPECT_EQ(after(2s), ConnectionPool::kIdlePerPeer);
  EXPECT_EQ(after(11s), ConnectionPool::kIdlePerPeer);
  EXPECT_EQ(after(1s), 0u);
}

}  // namespace
}  // namespace morvane::daemon::p2p
