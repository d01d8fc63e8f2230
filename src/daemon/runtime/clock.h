// The node's time: the monotonic "now" that deadlines are taken from, and
// the timers that wait for them, behind one interface. The daemon runs on
// the steady clock and asio's timers (real_clock()); a simulation hands its
// nodes a clock whose time moves only when the test moves it
// (testing/sim_time.h), so a whole scenario replays from its seed.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace morvane::daemon {

class Timer {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Timer() = default;
  // Sets the expiry; waits still pending end as by cancel().
  virtual void expires_at(TimePoint at) = 0;
  void expires_after(Duration d);
  virtual TimePoint expiry() const = 0;
  // Waits until the expiry (at once when it has passed). A cancel(), a new
  // expiry or a cancellation of the caller ends the wait with
  // boost::system::system_error(operation_aborted).
  virtual boost::asio::awaitable<void> wait() = 0;
  // Ends every pending wait with operation_aborted.
  virtual void cancel() = 0;

 protected:
  virtual TimePoint clock_now() const = 0;
};

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // A timer on this clock whose waits complete on `ex`.
  virtual std::unique_ptr<Timer> timer(boost::asio::any_io_executor ex) = 0;

  // One wait on a timer of its own, on the caller's executor.
  boost::asio::awaitable<void> sleep_until(TimePoint at);
  boost::asio::awaitable<void> sleep_for(Duration d);
};

// The steady clock and asio's steady timers: the daemon's clock.
Clock& real_clock();

}  // namespace morvane::daemon
