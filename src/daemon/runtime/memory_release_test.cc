#include "daemon/runtime/memory_release.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "testing/sim_time.h"

namespace morvane::daemon {
namespace {

using namespace std::chrono_literals;

// Every look frees what idle threads hold; the heap is trimmed only when
// more than the slack of it is free, so the daemon comes back near its idle
// size within one period of the work's end.
TEST(MemoryRelease, LooksEveryPeriodAndTrimsOnlyPastTheSlack) {
  boost::asio::io_context io;
  morvane::testing::SimTime time;
  // Free bytes the heap shows at each look: work under way, then ended.
  const uint64_t seen[] = {1 << 20, 200 << 20, 8 << 20, 300 << 20};
  size_t looks = 0, idle_releases = 0;
  std::vector<size_t> trimmed_at;
  MemoryRelease r;
  r.every = 20s;
  r.slack = 16 << 20;
  r.release_idle = [&] { ++idle_releases; };
  r.free_bytes = [&] { return seen[std::min(looks++, std::size(seen) - 1)]; };
  r.trim = [&] { trimmed_at.push_back(looks); };
  boost::asio::co_spawn(io, run_memory_release(time, io.get_executor(), r), boost::asio::detached);
  while (io.poll() > 0) {
  }
  for (int i = 0; i < 4; ++i) {
    time.advance(19s);
    io.poll();
    EXPECT_EQ(looks, size_t(i)) << "no look before the period ends";
    time.advance(1s);
    while (io.poll() > 0) {
    }
  }
  EXPECT_EQ(looks, 4u);
  EXPECT_EQ(idle_releases, 4u);
  EXPECT_EQ(trimmed_at, (std::vector<size_t>{2, 4}));
  io.stop();
}

}  // namespace
}  // namespace morvane::daemon
