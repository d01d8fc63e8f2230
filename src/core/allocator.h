// Process-wide allocator settings for programs that move chunk-sized buffers.
#pragma once

namespace morvane::core {

// Keeps buffers up to 64 MiB in the heap (mmap threshold) and trims it only
// past 256 MiB. glibc's defaults map each multi-MiB chunk buffer afresh and
// unmap it on free, so every use pays a page fault per 4 KiB; on virtual
// machines that made encrypting a 4 MiB chunk about 19 times slower. Call
// once at the start of main, before other threads exist.
void tune_allocator_for_large_buffers();

}  // namespace morvane::core
