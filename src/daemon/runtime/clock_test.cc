/*
 * Tests the simulated clock alone, then under the simulated network, and last the real clock
 * behind the same interface. Each simulated test drives its coroutines on one io_context from its
 * own thread: poll() runs what is ready, while time moves only through fire_next, advance or
 * run_simulation. Firing a timer only makes its waiter ready, so a poll must follow before the
 * result shows in the recorded strings.
 */
#include "daemon/runtime/clock.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "daemon/p2p/frame.h"
#include "daemon/p2p/sim_network.h"
#include "daemon/runtime/runtime.h"
#include "testing/sim_time.h"

namespace morvane::daemon {
namespace {

using namespace std::chrono_literals;
using morvane::testing::SimTime;

// Sleeps `d` on `clock`, then notes `name` (or "name aborted").
awaitable<void> sleeper(Clock& clock, Clock::Duration d, std::string name, std::vector<std::string>& seen) {
  try {
    co_await clock.sleep_for(d);
    seen.push_back(name);
  } catch (const boost::system::system_error& e) {
    seen.push_back(name + (e.code() == asio::error::operation_aborted ? " aborted" : " failed"));
  }
}

TEST(SimTime, FiresOnlyWhenMovedByDeadlineThenCreation) {
  asio::io_context io;
  SimTime time;
  std::vector<std::string> seen;
  const auto start = time.now();
  // The first poll starts the coroutines in spawn order, and that gives the creation numbers
  // checked below: "c" is 0, "a1" is 1, "a2" is 2.
  asio::co_spawn(io, sleeper(time, 3s, "c", seen), asio::detached);
  asio::co_spawn(io, sleeper(time, 1s, "a1", seen), asio::detached);
  asio::co_spawn(io, sleeper(time, 1s, "a2", seen), asio::detached);
  // A zero sleep completes within the first poll without the clock moving, and leaves no entry
  // among the fired timers.
  asio::co_spawn(io, sleeper(time, 0s, "now", seen), asio::detached);
  io.poll();
  // Real time passes; simulated time does not.
  EXPECT_EQ(seen, std::vector<std::string>{"now"});
  EXPECT_EQ(time.pending(), 3u);

  // One step goes to the earliest deadline and fires both timers due there, so "a1" and "a2" wake
  // together at 1 s.
  ASSERT_TRUE(time.fire_next());
  io.poll();
  EXPECT_EQ(seen, (std::vector<std::string>{"now", "a1", "a2"}));
  EXPECT_EQ(time.now() - start, 1s);
  // From 1 s this passes the deadline of "c" at 3 s and goes on to 6 s.
  time.advance(5s);
  io.poll();
  EXPECT_EQ(seen, (std::vector<std::string>{"now", "a1", "a2", "c"}));
  EXPECT_EQ(time.now() - start, 6s);
  EXPECT_FALSE(time.fire_next());
  // The trace names when each timer fired, in order of creation numbers.
  const auto fired = time.fired();
  ASSERT_EQ(fired.size(), 3u);
  // Entries follow the firing: "c" has the lowest number but comes last, and shows its deadline of
  // 3 s, not the 6 s the clock had reached.
  EXPECT_EQ(fired[0], (SimTime::Fired{1s, 1}));
  EXPECT_EQ(fired[1], (SimTime::Fired{1s, 2}));
  EXPECT_EQ(fired[2], (SimTime::Fired{3s, 0}));
}

TEST(SimTime, CancelAndTheCallersStopEndAWait) {
  asio::io_context io;
  SimTime time;
  std::vector<std::string> seen;
  auto timer = time.timer(io.get_executor());
  timer->expires_after(10s);
  auto waiting = [](Timer& t, std::vector<std::string>& seen) -> awaitable<void> {
    try {
      co_await t.wait();
      seen.push_back("fired");
    } catch (const boost::system::system_error& e) {
      seen.push_back(e.code() == asio::error::operation_aborted ? "aborted" : "failed");
    }
  };
  asio::co_spawn(io, waiting(*timer, seen), asio::detached);
  // Starts the coroutine, so that cancel() finds a wait under way to abort.
  io.poll();
  timer->cancel();
  io.poll();
  EXPECT_EQ(seen, std::vector<std::string>{"aborted"});
  EXPECT_EQ(time.pending(), 0u);

  // A bounded operation on the simulated clock: the bound ends a wait that
  // would never end, at exactly the bound, in no real time.
  auto forever = time.timer(io.get_executor());
  forever->expires_at(Clock::TimePoint::max());
  std::string outcome;
  const auto start = time.now();
  // The coroutine reaches its captures through the lambda object, so the lambda is named and
  // outlives the run; a temporary would be gone when the coroutine first resumes.
  auto bounded = [&]() -> awaitable<void> {
    try {
      co_await p2p::run_until(time, forever->wait(), time.now() + 30s, "bound ran out");
      outcome = "ended";
    } catch (const p2p::IoError& e) {
      outcome = e.what();
    }
  };
  asio::co_spawn(io, bounded(), asio::detached);
  // The outcome doubles as the end condition: either branch leaves a text that is not empty.
  EXPECT_TRUE(testing::run_simulation(io, time, [&] { return !outcome.empty(); }));
  EXPECT_EQ(outcome, "bound ran out");
  EXPECT_EQ(time.now() - start, 30s);
  // The loser of the race was stopped, not left waiting.
  EXPECT_EQ(time.pending(), 0u);
}

// The simulated network on the simulated clock: latency, a silent host's
// connect time-out and a reply bound cost simulated time only, and a run
// from one seed takes the same simulated time every time.
TEST(SimTime, SimulatedNetworkRunsOnIt) {
  // Builds a fresh io_context, clock and network on each call, so nothing carries over between
  // runs.
  auto run = [](uint64_t seed) {
    asio::io_context io;
    SimTime time;
    p2p::SimNetwork::Options o;
    o.seed = seed;
    o.min_latency = 5ms;
    o.max_latency = 80ms;
    o.silent_connect_timeout = 20s;
    p2p::SimNetwork net(io.get_executor(), time, o);
    auto a = net.host("192.0.2.1");
    auto b = net.host("192.0.2.2");
    std::vector<std::string> log;
    auto scenario = [&]() -> awaitable<void> {
      auto listener = co_await b->listen("192.0.2.2:7474");
      auto client = co_await a->connect("192.0.2.2:7474", 5s);
      auto server = co_await listener->accept();
      core::P2pMessage ping{core::p2p::Ping{"a", 7474}};
      co_await p2p::write_message(*client, ping);
      auto got = co_await p2p::read_message(*server);
      log.push_back(fmt::format("ping {}", got.index() == ping.index()));
      p2p::FrameRead bounded;
      bounded.base = 2min;
      try {
        // The server sends nothing back, so only the 2 min bound ends this read.
        co_await p2p::read_message(*client, bounded);
      } catch (const p2p::IoError& e) {
        log.push_back(e.what());
      }
      try {
        // No host was made at this address and the caller gives no bound, which leaves the
        // network's own 20 s to end the attempt.
        co_await a->connect("203.0.113.9:7474", std::nullopt);
      } catch (const p2p::IoError& e) {
        log.push_back(e.what());
      }
    };
    const auto start = time.now();
    bool done = false;
    // Also set when the scenario throws, so the run still ends; the log compared below would then
    // fall short.
    asio::co_spawn(io, scenario(), [&](std::exception_ptr) { done = true; });
    EXPECT_TRUE(testing::run_simulation(io, time, [&] { return done; }));
    return std::make_pair(log, time.now() - start);
  };
  const auto [log, took] = run(7);
  EXPECT_EQ(log, (std::vector<std::string>{"ping true", "read timed out", "Connection timed out"}));
  // The two time-outs add up to 140 s; the few latencies of 5 to 80 ms come on top and stay below
  // 1 s.
  EXPECT_GT(took, 2min + 20s);
  EXPECT_LT(took, 2min + 21s);
  EXPECT_EQ(run(7).second, took);
}

TEST(RealClock, SleepsAndTimesOut) {
  asio::io_context io;
  Clock& clock = real_clock();
  std::vector<std::string> seen;
  const auto start = clock.now();
  asio::co_spawn(io, sleeper(clock, 5ms, "slept", seen), asio::detached);
  // Blocks until the sleeper has ended; a single poll() could return before the 5 ms are over.
  io.run();
  EXPECT_EQ(seen, std::vector<std::string>{"slept"});
  EXPECT_GE(clock.now() - start, 5ms);
}

}  // namespace
}  // namespace morvane::daemon
