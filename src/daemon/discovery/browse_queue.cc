/*
 * A mutex-guarded deque serves two kinds of reader: threads block on changed_, coroutines await
 * ready_. The deque and closed_ are touched only under m_, and appending or closing wakes readers
 * after the lock is released.
 */
#include "daemon/discovery/browse_queue.h"

namespace morvane::daemon::discovery {

BrowseQueue::BrowseQueue(size_t capacity, std::optional<asio::any_io_executor> wake) : capacity_(capacity) {
  if (wake) ready_.emplace(std::move(*wake));
}

bool BrowseQueue::offer(BrowseEvent e) {
  {
    std::lock_guard lock(m_);
    if (closed_ || q_.size() >= capacity_) return false;
    q_.push_back(std::move(e));
  }
  wake_readers();
  return true;
}

bool BrowseQueue::push(BrowseEvent e) {
  {
    std::unique_lock lock(m_);
    changed_.wait(lock, [this] { return closed_ || q_.size() < capacity_; });
    // Closing wins over room: a writer woken by close() is refused even if a slot is free.
    if (closed_) return false;
    q_.push_back(std::move(e));
  }
  wake_readers();
  return true;
}

void BrowseQueue::close() {
  {
    std::lock_guard lock(m_);
    closed_ = true;
  }
  wake_readers();
}

std::optional<BrowseEvent> BrowseQueue::next() {
  std::unique_lock lock(m_);
  changed_.wait(lock, [this] { return closed_ || !q_.empty(); });
  return take_locked();
}

awaitable<std::optional<BrowseEvent>> BrowseQueue::pop() {
  for (;;) {
    std::optional<BrowseEvent> e;
    bool done = false;
    {
      std::lock_guard lock(m_);
      done = closed_ || !q_.empty();
      if (done) e = take_locked();
    }
    // The lock is gone before the coroutine suspends, and each wake-up only leads back to a fresh
    // look under it.
    if (done) co_return e;
    co_await ready_->notified();
  }
}

// The caller holds m_.
std::optional<BrowseEvent> BrowseQueue::take_locked() {
  if (q_.empty()) return std::nullopt;
  BrowseEvent e = std::move(q_.front());
  q_.pop_front();
  // A writer may be waiting for this room.
  changed_.notify_all();
  return e;
}

void BrowseQueue::wake_readers() {
  changed_.notify_all();
  if (ready_) ready_->notify_one();
}

}  // namespace morvane::daemon::discovery
