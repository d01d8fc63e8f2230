#include "core/allocator.h"

#include <malloc.h>

namespace morvane::core {

void tune_allocator_for_large_buffers() {
  mallopt(M_MMAP_THRESHOLD, 64 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
}

}  // namespace morvane::core
