#include "daemon/runtime/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <future>
#include <numeric>
#include <thread>

#include "daemon/runtime/serial_executor.h"

namespace morvane::daemon {
namespace {

// One runtime serves one block_on after another, also after one that failed.
TEST(Runtime, BlockOnReturnsValueAndRethrows) {
  Runtime rt(2, 2);
  EXPECT_EQ(rt.block_on([]() -> awaitable<int> { co_return 7; }()), 7);
  EXPECT_THROW(rt.block_on([]() -> awaitable<void> {
                 throw std::runtime_error("boom");
                 co_return;
               }()),
               std::runtime_error);
  EXPECT_EQ(rt.block_on([&rt]() -> awaitable<int> {
              auto two = run_on(rt.blocking(), [] { return 2; });
              co_return co_await std::move(two);
            }()),
            2);
}

TEST(Runtime, RunBlockingResumesWithResult) {
  Runtime rt(2, 2);
  auto main_thread_pool = std::this_thread::get_id();
  int v = rt.block_on([&]() -> awaitable<int> {
    auto tid = co_await run_on(rt.blocking(), [] { return std::this_thread::get_id(); });
    EXPECT_NE(tid, main_thread_pool);
    co_return co_await run_on(rt.blocking(), [] { return 41 + 1; });
  }());
  EXPECT_EQ(v, 42);
}

// Two notifies before a wait leave one permit, not two: the second wait ends
// only on a new notify. Driven by hand on one thread, so "not yet" is exact.
TEST(Notify, StoresOnePermit) {
  asio::io_context io;
  Notify n(io.get_executor());
  n.notify_one();
  n.notify_one();  // merged with the first
  int waits_done = 0;
  asio::co_spawn(io, [&]() -> awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      co_await n.notified();
      ++waits_done;
    }
  }, asio::detached);
  io.poll();
  EXPECT_EQ(waits_done, 1);
  n.notify_one();
  io.poll();
  EXPECT_EQ(waits_done, 2);
}

TEST(OneShot, FiresOnce) {
  Runtime rt(2, 2);
  auto [tx, rx] = make_oneshot(rt.io().get_executor());
  EXPECT_FALSE(rx.fired());
  tx.fire();
  tx.fire();
  EXPECT_TRUE(rx.fired());
  rt.block_on([&rx = rx]() -> awaitable<void> {
    co_await rx.wait();
    co_await rx.wait();
  }());
}

// Writers from several threads never overlap: no increment is lost. (A
// plain read-modify-write of the value, so a missing lock would lose some.)
TEST(Guarded, WritersFromManyThreadsNeverOverlap) {
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  Guarded<long> g(0);
  SharedGuarded<long> s(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        g.with([](long& v) { v = v + 1; });
        s.write([](long& v) { v = v + 1; });
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(g.with([](long& v) { return v; }), long{kThreads} * kEach);
  EXPECT_EQ(s.copy(), long{kThreads} * kEach);
}

}  // namespace
}  // namespace morvane::daemon

namespace morvane::daemon {
namespace {

// Counts lives without owning memory, so a double destruction shows in the
// counts instead of corrupting the heap.
struct Counted {
  static inline std::atomic<int> made{0};
  static inline std::atomic<int> destroyed{0};
  Counted() { ++made; }
  Counted(const Counted&) { ++made; }
  Counted(Counted&&) noexcept { ++made; }
  ~Counted() { ++destroyed; }
  int value = 1;
};

// Why run_on takes a named function object: g++ 12 destroys a function
// object written as a temporary inside the co_await expression once more than
// it was built. A named one is destroyed exactly as often as it is built.
TEST(Runtime, TemporaryInsideCoAwaitIsDestroyedTwiceByGcc12) {
  Runtime rt(2, 2);
  auto balance = [&](bool named) {
    Counted::made = 0;
    Counted::destroyed = 0;
    rt.block_on([named, &rt]() -> awaitable<void> {
      if (named) {
        auto job = [c = Counted()] { return c.value; };
        co_await run_on(rt.blocking(), std::move(job));
      } else {
        co_await run_on(rt.blocking(), [c = Counted()] { return c.value; });
      }
    }());
    return Counted::destroyed.load() - Counted::made.load();
  };
  EXPECT_EQ(balance(true), 0);
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
  EXPECT_EQ(balance(false), 1) << "fixed in this g++ 12: the note in blocking.h can go";
#else
  EXPECT_EQ(balance(false), 0);
#endif
}

TEST(SerialExecutor, RunsJobsOneAtATimeInOrder) {
  SerialExecutor serial("test-serial");
  std::atomic<int> active{0}, most_active{0};
  std::vector<int> order;  // touched only on the serial thread
  std::promise<void> done;
  for (int i = 0; i < 50; ++i) {
    asio::post(serial.get_executor(), [&, i] {
      const int now = ++active;
      most_active = std::max(most_active.load(), now);
      EXPECT_TRUE(serial.running_in_this_thread());
      order.push_back(i);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      --active;
      if (i == 49) done.set_value();
    });
  }
  done.get_future().wait();
  std::vector<int> expected(50);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(order, expected);
  EXPECT_EQ(most_active.load(), 1);
}

// Dropped by one of its own jobs, the executor still runs what was queued
// behind that job, and the process can wait for its thread to end. Run in a
// process of its own: the wait covers every serial executor alive.
TEST(SerialExecutor, DroppedByItsOwnJobDrainsAndCanBeWaitedFor) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto serial = std::make_unique<SerialExecutor>("test-serial");
        std::promise<void> release;
        auto released = release.get_future().share();
        std::atomic<bool> later_ran{false};
        auto ex = serial->get_executor();
        asio::post(ex, [released] { released.wait(); });
        asio::post(ex, [&serial] { serial.reset(); });
        asio::post(ex, [&later_ran] {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          later_ran = true;
        });
        const bool waited_early = SerialExecutor::wait_all_ended(std::chrono::milliseconds(20));
        release.set_value();
        const bool ended = SerialExecutor::wait_all_ended(std::chrono::seconds(30));
        std::_Exit(!waited_early && ended && later_ran.load() && serial == nullptr ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace morvane::daemon
