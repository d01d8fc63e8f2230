#include "daemon/runtime/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <thread>

namespace morvane::daemon {
namespace {

TEST(Runtime, BlockOnReturnsValueAndRethrows) {
  Runtime rt(2, 2);
  EXPECT_EQ(rt.block_on([]() -> awaitable<int> { co_return 7; }()), 7);
  Runtime rt2(2, 2);
  EXPECT_THROW(rt2.block_on([]() -> awaitable<void> {
                 throw std::runtime_error("boom");
                 co_return;
               }()),
               std::runtime_error);
}

TEST(Runtime, RunBlockingResumesWithResult) {
  Runtime rt(2, 2);
  auto main_thread_pool = std::this_thread::get_id();
  int v = rt.block_on([&]() -> awaitable<int> {
    auto tid = co_await run_blocking([] { return std::this_thread::get_id(); });
    EXPECT_NE(tid, main_thread_pool);
    co_return co_await run_blocking([] { return 41 + 1; });
  }());
  EXPECT_EQ(v, 42);
}

TEST(Notify, StoresOnePermit) {
  Runtime rt(2, 2);
  Notify n(rt.io().get_executor());
  n.notify_one();
  n.notify_one();  // merged with the first
  rt.block_on([&]() -> awaitable<void> {
    co_await n.notified();
    // No permit is left: a wait now only ends on a new notify.
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(std::chrono::milliseconds(20));
    co_await t.async_wait(asio::use_awaitable);
    n.notify_one();
    co_await n.notified();
  }());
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

TEST(Guarded, AccessThroughFunctions) {
  Guarded<int> g(1);
  g.with([](int& v) { v += 1; });
  EXPECT_EQ(g.with([](int& v) { return v; }), 2);
  SharedGuarded<std::string> s("a");
  s.write([](std::string& v) { v += "b"; });
  EXPECT_EQ(s.copy(), "ab");
}

}  // namespace
}  // namespace morvane::daemon

namespace morvane::daemon {
namespace {
TEST(Runtime, BlockOnTwice) {
  Runtime rt(2, 2);
  EXPECT_EQ(rt.block_on([]() -> awaitable<int> { co_return 1; }()), 1);
  EXPECT_EQ(rt.block_on([]() -> awaitable<int> {
              co_return co_await run_blocking([] { return 2; });
            }()),
            2);
}
}  // namespace
}  // namespace morvane::daemon
