#include "daemon/p2p/bridge.h"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <array>
#include <atomic>
#include <vector>

#include "daemon/logging/logging.h"

namespace morvane::daemon::p2p {
namespace {

constexpr size_t kCopyBuffer = 64 * 1024;

// When bytes last moved either way.
struct Activity {
  explicit Activity(Clock& c) : clock(c), last(c.now().time_since_epoch().count()) {}
  Clock& clock;
  std::atomic<Duration::rep> last;
  void touch() { last.store(clock.now().time_since_epoch().count()); }
  Deadline last_at() const { return Deadline(Duration(last.load())); }
};

awaitable<void> copy(StreamPtr from, StreamPtr to, std::shared_ptr<Activity> activity) {
  std::vector<uint8_t> buf(kCopyBuffer);
  for (;;) {
    const size_t n = co_await from->read_some(buf);
    if (n == 0) co_return;
    activity->touch();
    const std::array<core::ByteView, 1> part{core::ByteView(buf.data(), n)};
    co_await to->write_all(part);
    activity->touch();
  }
}

// Returns once nothing has moved for `idle`.
awaitable<void> watch_idle(std::shared_ptr<Activity> activity, Duration idle) {
  auto timer = activity->clock.timer(co_await asio::this_coro::executor);
  for (;;) {
    const Deadline end = activity->last_at() + idle;
    if (activity->clock.now() >= end) co_return;
    timer->expires_at(end);
    co_await timer->wait();
  }
}

}  // namespace

namespace {

// Whichever ends first (a side's end of stream or error, or the idle bound)
// cancels the others; errors of the copies are not reported. The copies share
// each stream (one reads, the other writes), so all three run on this task's
// strand (run_on_own_strand).
awaitable<void> copy_both_ways(StreamPtr a, StreamPtr b, Duration idle) {
  auto ex = co_await asio::this_coro::executor;
  auto activity = std::make_shared<Activity>(a->clock());
  co_await asio::experimental::make_parallel_group(
      asio::co_spawn(ex, copy(a, b, activity), asio::deferred),
      asio::co_spawn(ex, copy(b, a, activity), asio::deferred),
      asio::co_spawn(ex, watch_idle(activity, idle), asio::deferred))
      .async_wait(asio::experimental::wait_for_one(), asio::deferred);
}

}  // namespace

awaitable<void> bridge_relay(StreamPtr a, StreamPtr b, Duration idle) {
  co_await run_on_own_strand(copy_both_ways(a, b, idle));
  a->close();
  b->close();
  logger(kTargetP2p)->debug("Relay bridge closed");
}

}  // namespace morvane::daemon::p2p
