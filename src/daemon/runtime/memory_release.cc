/*
 * Hands free heap pages back to the system, one look per period. The loop awaits each look on the
 * blocking executor before it sleeps again, so looks never overlap and can share one MemoryLook
 * without a lock.
 */
#include "daemon/runtime/memory_release.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "core/chunk/compression_cache.h"
#include "daemon/runtime/blocking.h"

namespace morvane::daemon {

uint64_t heap_free_bytes() {
  const struct mallinfo2 m = mallinfo2();
  return m.fordblks;
}

uint64_t resident_anonymous_bytes() {
  // Pages: total size, resident, resident and file-backed (shared).
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0, shared = 0;
  if (!(statm >> size >> resident >> shared)) return 0;  // unreadable: looks as idle
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  // Clamped so that a shared figure above the resident one gives 0 instead of wrapping.
  return (resident - std::min(shared, resident)) * page;
}

bool release_memory_once(const MemoryRelease& r, MemoryLook& last) {
  if (r.release_idle) {
    r.release_idle();
  } else {
    core::release_idle_compression_state();
  }
  auto resident = [&r] { return r.resident_bytes ? r.resident_bytes() : resident_anonymous_bytes(); };
  const uint64_t now = resident();
  const bool took_in = last.resident_floor == MemoryLook::none || now > last.resident_floor + r.slack;
  // Only lowered here, so growth seen while little was free still counts at a later look.
  last.resident_floor = std::min(last.resident_floor, now);
  if (!took_in) return false;
  const uint64_t free = r.free_bytes ? r.free_bytes() : heap_free_bytes();
  if (free <= r.slack) return false;
  if (r.trim) {
    r.trim();
  } else {
    malloc_trim(0);
  }
  // Measured anew, since memory still in use may lie far above the old floor and would otherwise
  // bring a trim at every look.
  last.resident_floor = resident();
  return true;
}

boost::asio::awaitable<void> run_memory_release(Clock& clock, boost::asio::any_io_executor blocking,
                                                MemoryRelease r) {
  MemoryLook last;
  for (;;) {
    auto waiting = clock.sleep_for(r.every);
    co_await std::move(waiting);
    auto look = [&r, &last] { return release_memory_once(r, last); };
    auto looking = run_on(blocking, std::move(look));
    co_await std::move(looking);
  }
}

}  // namespace morvane::daemon
