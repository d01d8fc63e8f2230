#include "daemon/p2p/connection_pool.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>
#include <vector>

namespace morvane::daemon::p2p {

struct ConnectionPool::Entry {
  Entry(asio::any_io_executor ex, size_t places) : executor(ex), places(std::move(ex), places) {}
  // Where the sweep of kept connections runs.
  asio::any_io_executor executor;
  // One message per exchange under way: a full channel makes callers wait.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> places;
  struct Kept {
    StreamPtr stream;
    Clock::TimePoint since;
  };
  std::deque<Kept> idle;  // guarded by the pool's mutex; newest at the back
};

// What the pool shares with its sweep task, which may outlive it.
struct ConnectionPool::Sweep {
  std::mutex m;  // taken before the pool's own
  ConnectionPool* pool = nullptr;  // null once the pool is gone
  Timer* timer = nullptr;          // the task's timer while it waits
};

ConnectionPool::ConnectionPool(Clock& clock, Duration idle)
    : clock_(clock), idle_(idle), sweep_(std::make_shared<Sweep>()) {
  sweep_->pool = this;
}

ConnectionPool::~ConnectionPool() {
  {
    std::lock_guard g(sweep_->m);
    sweep_->pool = nullptr;
    if (sweep_->timer) sweep_->timer->cancel();
  }
  close_idle();
}

ConnectionPool::Lease::~Lease() {
  if (entry_) entry_->places.try_receive([](boost::system::error_code) {});
}

StreamPtr ConnectionPool::Lease::take_idle() {
  std::lock_guard g(pool_->m_);
  pool_->expire_locked(pool_->clock_.now());
  if (entry_->idle.empty()) return nullptr;
  // The newest: the one least likely to have been dropped by the peer.
  StreamPtr s = std::move(entry_->idle.back().stream);
  entry_->idle.pop_back();
  return s;
}

void ConnectionPool::Lease::give_back(StreamPtr stream) {
  std::vector<StreamPtr> surplus;
  bool start_sweep = false;
  {
    std::lock_guard g(pool_->m_);
    entry_->idle.push_back({std::move(stream), pool_->clock_.now()});
    // Never more than the exchanges that may run at once.
    while (entry_->idle.size() > kBusyPerPeer) {
      surplus.push_back(std::move(entry_->idle.front().stream));
      entry_->idle.pop_front();
    }
    start_sweep = !std::exchange(pool_->sweeping_, true);
  }
  for (auto& s : surplus) s->close();
  if (start_sweep) asio::co_spawn(entry_->executor, sweep_idle(pool_->sweep_), asio::detached);
}

void ConnectionPool::Lease::drop_idle() {
  std::deque<Entry::Kept> going;
  {
    std::lock_guard g(pool_->m_);
    going.swap(entry_->idle);
  }
  for (auto& k : going) k.stream->close();
}

awaitable<ConnectionPool::Lease> ConnectionPool::acquire(const std::string& addr) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard g(m_);
    auto& slot = entries_[addr];
    if (!slot) slot = std::make_shared<Entry>(ex, kBusyPerPeer);
    entry = slot;
  }
  co_await entry->places.async_send(boost::system::error_code{}, asio::use_awaitable);
  co_return Lease(this, std::move(entry));
}

namespace {

// When the oldest of `kept` (given back first) closes: beyond the newest
// few it is surplus.
template <class Kept>
Clock::TimePoint oldest_expiry(const Kept& kept, Duration idle) {
  const bool surplus = kept.size() > ConnectionPool::kIdlePerPeer;
  return kept.front().since + (surplus ? std::min(idle, ConnectionPool::kSurplusIdle) : idle);
}

}  // namespace

void ConnectionPool::expire_locked(Clock::TimePoint now) {
  for (auto& [addr, entry] : entries_) {
    while (!entry->idle.empty() && now >= oldest_expiry(entry->idle, idle_)) {
      entry->idle.front().stream->close();
      entry->idle.pop_front();
    }
  }
}

std::optional<Clock::TimePoint> ConnectionPool::next_expiry_locked() const {
  std::optional<Clock::TimePoint> next;
  for (const auto& [addr, entry] : entries_) {
    if (entry->idle.empty()) continue;
    const auto at = oldest_expiry(entry->idle, idle_);
    if (!next || at < *next) next = at;
  }
  return next;
}

awaitable<void> ConnectionPool::sweep_idle(std::shared_ptr<Sweep> sweep) {
  auto ex = co_await asio::this_coro::executor;
  std::unique_ptr<Timer> timer;
  // The pool may cancel the wait only while the timer lives.
  struct Unlisted {
    Sweep& sweep;
    ~Unlisted() {
      std::lock_guard g(sweep.m);
      sweep.timer = nullptr;
    }
  };
  // Arms the timer for the next expiry; false when nothing is kept (the
  // sweep ends) or the pool is gone.
  auto arm = [&]() {
    std::lock_guard g(sweep->m);
    ConnectionPool* pool = sweep->pool;
    if (!pool) return false;
    std::lock_guard g2(pool->m_);
    const auto now = pool->clock_.now();
    pool->expire_locked(now);
    const auto next = pool->next_expiry_locked();
    if (!next) {
      pool->sweeping_ = false;
      return false;
    }
    if (!timer) timer = pool->clock_.timer(ex);
    // Connections given back meanwhile may turn the oldest kept ones into
    // surplus, which go sooner: the sweep looks again within that time.
    timer->expires_at(std::min(*next, now + kSurplusIdle));
    sweep->timer = timer.get();
    return true;
  };
  if (!arm()) co_return;
  Unlisted unlisted{*sweep};
  for (;;) {
    try {
      co_await timer->wait();
    } catch (const boost::system::system_error&) {
      // cancelled: the pool is going; arm() sees it
    }
    if (!arm()) co_return;
  }
}

size_t ConnectionPool::idle_count() const {
  std::lock_guard g(m_);
  size_t n = 0;
  for (const auto& [addr, entry] : entries_) n += entry->idle.size();
  return n;
}

void ConnectionPool::close_idle() {
  std::vector<StreamPtr> going;
  {
    std::lock_guard g(m_);
    for (auto& [addr, entry] : entries_) {
      for (auto& k : entry->idle) going.push_back(std::move(k.stream));
      entry->idle.clear();
    }
  }
  for (auto& s : going) s->close();
}

}  // namespace morvane::daemon::p2p
