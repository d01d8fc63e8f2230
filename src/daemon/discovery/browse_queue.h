// Browse events on their way from the multicast-DNS stack to the event
// handler, at most `capacity` at a time. Three hands use it: the stack's own
// thread, which must never wait and so offers (an event beyond the bound is
// dropped; the network repeats its announcements); the browse loop on the
// blocking pool, which waits for room; and the handler on the runtime, which
// awaits the next event.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "daemon/discovery/mdns.h"
#include "daemon/runtime/runtime.h"

namespace morvane::daemon::discovery {

class BrowseQueue : public BrowseReceiver {
 public:
  // `wake`: the executor of an awaiting reader (pop()); none for a queue
  // read only with next().
  explicit BrowseQueue(size_t capacity, std::optional<asio::any_io_executor> wake = std::nullopt);

  // Appends unless the queue is full or closed; never waits.
  bool offer(BrowseEvent e);
  // Appends, waiting while the queue is full; false once it is closed.
  bool push(BrowseEvent e);
  // No more events: readers get what is left, then nothing.
  void close() override;

  // The next event, waiting for one; nothing once closed and empty.
  std::optional<BrowseEvent> next() override;
  // The same, awaited on the runtime (needs `wake`).
  awaitable<std::optional<BrowseEvent>> pop();

 private:
  std::optional<BrowseEvent> take_locked();
  void wake_readers();

  const size_t capacity_;
  std::mutex m_;
  std::condition_variable changed_;
  std::deque<BrowseEvent> q_;
  bool closed_ = false;
  std::optional<Notify> ready_;
};

}  // namespace morvane::daemon::discovery
