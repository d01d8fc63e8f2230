// Process-wide allocator settings for programs that move chunk-sized buffers.
#pragma once

namespace morvane::core {

// Keeps buffers up to 64 MiB in the heap (mmap threshold), trims the heap
// only past 1 GiB free, and serves every thread from that one heap (one
// arena).
//
// glibc's defaults map each multi-MiB chunk buffer afresh and unmap it on
// free, so every use pays a page fault per 4 KiB; on virtual machines that
// made encrypting a 4 MiB chunk about 19 times slower. Keeping them in the
// heap is not enough on its own: a window of chunks in flight (plain, sealed,
// shards and their peer frames, some 400 MiB) frees more than a smaller trim
// threshold at the end of every window, so each window faulted its memory in
// anew, and threads other than the main one get heaps of their own, which
// glibc unmaps as soon as one is empty, and which each keep their own peak.
// With one heap kept, an upload's memory is faulted in once and peaks at the
// window's size. Call once at the start of main, before other threads exist.
void tune_allocator_for_large_buffers();

}  // namespace morvane::core
