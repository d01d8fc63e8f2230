/*
 * Writes sleeps and relative expiries once, against the virtual calls, so they follow whichever
 * clock is behind them; the real pair puts both on the steady clock.
 */
#include "daemon/runtime/clock.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvane::daemon {

namespace asio = boost::asio;

void Timer::expires_after(Duration d) { expires_at(clock_now() + d); }

asio::awaitable<void> Clock::sleep_until(TimePoint at) {
  // The coroutine frame owns the timer, keeping it alive through the wait.
  auto t = timer(co_await asio::this_coro::executor);
  t->expires_at(at);
  co_await t->wait();
}

// Not a coroutine: the deadline is taken at the call, so 5 s asked at 10 and awaited at 12 ends at
// 15.
asio::awaitable<void> Clock::sleep_for(Duration d) { return sleep_until(now() + d); }

namespace {

class RealTimer final : public Timer {
 public:
  explicit RealTimer(asio::any_io_executor ex) : timer_(std::move(ex)) {}
  void expires_at(TimePoint at) override { timer_.expires_at(at); }
  TimePoint expiry() const override { return timer_.expiry(); }
  asio::awaitable<void> wait() override { co_await timer_.async_wait(asio::use_awaitable); }
  void cancel() override { timer_.cancel(); }

 protected:
  // Must be the clock RealClock::now() reads, so relative and absolute expiries agree.
  TimePoint clock_now() const override { return std::chrono::steady_clock::now(); }

 private:
  asio::steady_timer timer_;
};

class RealClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  std::unique_ptr<Timer> timer(asio::any_io_executor ex) override {
    return std::make_unique<RealTimer>(std::move(ex));
  }
};

}  // namespace

Clock& real_clock() {
  static RealClock clock;
  return clock;
}

}  // namespace morvane::daemon
