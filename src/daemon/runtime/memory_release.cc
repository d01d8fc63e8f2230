#include "daemon/runtime/memory_release.h"

#include <malloc.h>

#include "core/chunk/compression_cache.h"
#include "daemon/runtime/blocking.h"

namespace morvane::daemon {

uint64_t heap_free_bytes() {
  const struct mallinfo2 m = mallinfo2();
  return m.fordblks;
}

bool release_memory_once(const MemoryRelease& r) {
  if (r.release_idle) {
    r.release_idle();
  } else {
    core::release_idle_compression_state();
  }
  const uint64_t free = r.free_bytes ? r.free_bytes() : heap_free_bytes();
  if (free <= r.slack) return false;
  if (r.trim) {
    r.trim();
  } else {
    malloc_trim(0);
  }
  return true;
}

boost::asio::awaitable<void> run_memory_release(Clock& clock, boost::asio::any_io_executor blocking,
                                                MemoryRelease r) {
  for (;;) {
    auto waiting = clock.sleep_for(r.every);
    co_await std::move(waiting);
    auto look = [&r] { return release_memory_once(r); };
    auto looking = run_on(blocking, std::move(look));
    co_await std::move(looking);
  }
}

}  // namespace morvane::daemon
