// Gives back to the system the memory that work left behind.
//
// The allocator is tuned to keep freed chunk buffers in the heap
// (core/allocator.h): a transfer that gave its window back at every chunk
// would fault it in anew each time. The price is that the heap keeps a
// transfer's peak after it ends, and the threads of the pools keep their
// compression state. So the daemon looks now and then: it frees the
// compression state of threads that have not used it since the previous
// look, and when more than a little of the heap is free and the process
// holds more than a little more memory than just after its last trim, it
// hands the free pages back. The heap's free figure alone cannot tell: it
// counts free chunks whose pages were already given back, so once a trim
// has run it stays high, and a look on it alone would walk and trim the
// whole heap (under the heap's lock) at every look of an idle daemon.
// Work under way loses at most one window's pages per look.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>

#include "daemon/runtime/clock.h"

namespace morvane::daemon {

// Bytes the heap holds in free chunks, whether or not their pages were
// given back to the system.
uint64_t heap_free_bytes();

// Anonymous memory the process holds resident (the heap's pages among it).
uint64_t resident_anonymous_bytes();

struct MemoryRelease {
  using Duration = Clock::Duration;
  Duration every = std::chrono::seconds(20);
  // Free memory the heap may keep, and memory the process may take in
  // since its last trim, without being trimmed.
  uint64_t slack = uint64_t{16} << 20;
  // The process's own steps unless replaced (tests): the idle threads'
  // compression state freed, the heap's free bytes, the resident memory,
  // the heap trimmed.
  std::function<void()> release_idle;
  std::function<uint64_t()> free_bytes;
  std::function<uint64_t()> resident_bytes;
  std::function<void()> trim;
};

// What one look leaves for the next: the least resident memory seen since
// the last trim (none before the first).
struct MemoryLook {
  static constexpr uint64_t none = UINT64_MAX;
  uint64_t resident_floor = none;
};

// One look: frees what idle threads hold, then trims the heap when more
// than the slack is free and the resident memory rose more than the slack
// above its floor (or no trim ran yet). Returns whether it trimmed.
bool release_memory_once(const MemoryRelease& r, MemoryLook& last);

// Looks every `every` (on `blocking`: a trim walks the whole heap), until
// its executor stops.
boost::asio::awaitable<void> run_memory_release(Clock& clock, boost::asio::any_io_executor blocking,
                                                MemoryRelease r);

}  // namespace morvane::daemon
