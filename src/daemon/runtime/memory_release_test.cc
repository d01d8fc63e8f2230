#include "daemon/runtime/memory_release.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <malloc.h>

#include <cstring>
#include <vector>

#include "testing/sim_time.h"

// glibc's own heap, reached past any sanitizer's allocator, so the test sees
// the allocator the daemon runs on.
extern "C" void* __libc_malloc(size_t);
extern "C" void __libc_free(void*);

namespace morvane::daemon {
namespace {

using namespace std::chrono_literals;

// Every look frees what idle threads hold; the heap is trimmed only when
// more than the slack of it is free and the process took in more than the
// slack since the last trim, so the daemon comes back near its idle size
// within one period of the work's end and an idle one is left alone.
TEST(MemoryRelease, LooksEveryPeriodAndTrimsOnlyWhatWorkTookIn) {
  boost::asio::io_context io;
  morvane::testing::SimTime time;
  struct Look {
    uint64_t free, resident;
  };
  constexpr uint64_t MiB = 1 << 20;
  // What each look sees; a trim brings the resident memory back to 40 MiB.
  const Look seen[] = {
      {1 * MiB, 30 * MiB},    // start: nothing free
      {200 * MiB, 240 * MiB}, // work ended: trimmed
      {200 * MiB, 41 * MiB},  // idle, free chunks already given back
      {200 * MiB, 50 * MiB},  // a little taken in: within the slack
      {8 * MiB, 300 * MiB},   // work under way, little free
      {250 * MiB, 300 * MiB}, // that work ended: trimmed
      {250 * MiB, 40 * MiB},  // idle
  };
  size_t looks = 0, idle_releases = 0;
  bool trimmed = false;
  std::vector<size_t> trimmed_at;
  auto at = [&] { return seen[std::min(looks, std::size(seen)) - 1]; };
  MemoryRelease r;
  r.every = 20s;
  r.slack = 16 * MiB;
  r.release_idle = [&] {
    ++looks;
    ++idle_releases;
    trimmed = false;
  };
  r.free_bytes = [&] { return at().free; };
  r.resident_bytes = [&] { return trimmed ? 40 * MiB : at().resident; };
  r.trim = [&] {
    trimmed = true;
    trimmed_at.push_back(looks);
  };
  boost::asio::co_spawn(io, run_memory_release(time, io.get_executor(), r), boost::asio::detached);
  while (io.poll() > 0) {
  }
  for (size_t i = 0; i < std::size(seen); ++i) {
    time.advance(19s);
    io.poll();
    EXPECT_EQ(looks, i) << "no look before the period ends";
    time.advance(1s);
    while (io.poll() > 0) {
    }
  }
  EXPECT_EQ(idle_releases, std::size(seen));
  EXPECT_EQ(trimmed_at, (std::vector<size_t>{2, 6}));
  io.stop();
}

// On the real heap: a block freed below a live one stays a free chunk (only
// its pages go back), so the heap's free figure stays high after a trim. An
// idle process is trimmed once, not at every look; memory taken in again is.
TEST(MemoryRelease, RealHeapIsTrimmedOnceWhileIdle) {
  constexpr size_t block = 64 << 10, blocks = 1024;  // 64 MiB in the heap
  std::vector<void*> held(blocks);
  auto take_in = [&] {
    for (auto& p : held) {
      p = __libc_malloc(block);
      ASSERT_NE(p, nullptr);
      std::memset(p, 1, block);
    }
  };
  auto give_back = [&] {
    for (void* p : held) __libc_free(p);
  };
  size_t trims = 0;
  MemoryRelease r;
  r.release_idle = [] {};
  r.trim = [&] {
    ++trims;
    malloc_trim(0);
  };
  MemoryLook last;
  take_in();
  // Keeps the freed blocks off the top of the heap, where they would be
  // unmapped on free.
  void* pin = __libc_malloc(block);
  give_back();
  ASSERT_GT(heap_free_bytes(), r.slack);
  const uint64_t before = resident_anonymous_bytes();
  EXPECT_TRUE(release_memory_once(r, last));
  EXPECT_LT(resident_anonymous_bytes() + 32 * (1 << 20), before) << "the trim gave pages back";
  EXPECT_GT(heap_free_bytes(), r.slack) << "free chunks stay counted once their pages are gone";
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(release_memory_once(r, last)) << "idle look " << i;
  take_in();
  give_back();
  EXPECT_TRUE(release_memory_once(r, last));
  EXPECT_FALSE(release_memory_once(r, last));
  EXPECT_EQ(trims, 2u);
  __libc_free(pin);
}

}  // namespace
}  // namespace morvane::daemon
