/*
 * Passes three fixed limits to mallopt, which also ends glibc's dynamic mmap threshold.
 */
#include "core/allocator.h"

#include <malloc.h>

namespace morvane::core {

void tune_allocator_for_large_buffers() {
  mallopt(M_MMAP_THRESHOLD, 64 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024 * 1024);
  mallopt(M_ARENA_MAX, 1);
}

}  // namespace morvane::core
