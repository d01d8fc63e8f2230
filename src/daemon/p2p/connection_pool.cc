#include "daemon/p2p/connection_pool.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <vector>

namespace morvane::daemon::p2p {

struct ConnectionPool::Entry {
  Entry(asio::any_io_executor ex, size_t places) : places(std::move(ex), places) {}
  // One message per exchange under way: a full channel makes callers wait.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> places;
  struct Kept {
    StreamPtr stream;
    Clock::TimePoint since;
  };
  std::deque<Kept> idle;  // guarded by the pool's mutex; newest at the back
  // Callers waiting for a place: a connection given back is theirs.
  std::atomic<size_t> waiting{0};
};

ConnectionPool::ConnectionPool(Clock& clock, Duration idle) : clock_(clock), idle_(idle) {}

ConnectionPool::~ConnectionPool() { close_idle(); }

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
  {
    std::lock_guard g(pool_->m_);
    entry_->idle.push_back({std::move(stream), pool_->clock_.now()});
    // Kept for the callers waiting for a place; beyond them, a few.
    while (entry_->idle.size() > kIdlePerPeer && entry_->waiting.load() == 0) {
      surplus.push_back(std::move(entry_->idle.front().stream));
      entry_->idle.pop_front();
    }
  }
  for (auto& s : surplus) s->close();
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
  ++entry->waiting;
  struct NoLongerWaiting {
    Entry& entry;
    ~NoLongerWaiting() { --entry.waiting; }
  } counted{*entry};
  co_await entry->places.async_send(boost::system::error_code{}, asio::use_awaitable);
  co_return Lease(this, std::move(entry));
}

void ConnectionPool::expire_locked(Clock::TimePoint now) {
  for (auto& [addr, entry] : entries_) {
    while (!entry->idle.empty() && now - entry->idle.front().since >= idle_) {
      entry->idle.front().stream->close();
      entry->idle.pop_front();
    }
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
