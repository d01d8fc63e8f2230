// The zstd contexts and the compressor's output buffer that each thread
// keeps for its next chunk (several MiB a thread), and their release once a
// thread has stopped compressing: a pool's threads would otherwise hold them
// for good after the work that needed them has ended.
#pragma once

#include <cstddef>

namespace morvane::core {

// Held while a thread uses its compression state (nested leases of one
// thread are one): a release leaves it alone meanwhile. A frame returned by
// maybe_compress_view stays valid while its thread holds one.
class CompressionLease {
 public:
  CompressionLease();
  ~CompressionLease();
  CompressionLease(const CompressionLease&) = delete;
  CompressionLease& operator=(const CompressionLease&) = delete;

 private:
  bool outermost_;
};

// Frees the state of every thread that has not used it since the previous
// call and is not using it now; returns how many threads' state was freed.
size_t release_idle_compression_state();

}  // namespace morvane::core
