#include "core/chunk/compression_cache.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/chunk/chunking.h"
#include "testing/random_data.h"

namespace morvane::core {
namespace {

Bytes text(size_t n) { return Bytes(n, 'm'); }

// A thread's compression state outlives one pass of the release when the
// thread used it since the previous pass, and is never taken while in use;
// once idle for a whole pass it is freed, and the next use builds it again
// with the same results.
TEST(CompressionCache, IdleThreadsGiveTheirStateBack) {
  const Bytes plain = text(1 << 20);
  const auto before = maybe_compress(plain);
  ASSERT_TRUE(before);
  release_idle_compression_state();  // whatever earlier tests left
  release_idle_compression_state();

  // A worker that compresses, then stays alive and idle until told to end.
  std::promise<void> compressed, finish;
  std::thread worker([&] {
    (void)maybe_compress(plain);
    compressed.set_value();
    finish.get_future().wait();
  });
  compressed.get_future().wait();
  EXPECT_EQ(release_idle_compression_state(), 0u) << "used since the last pass";
  EXPECT_EQ(release_idle_compression_state(), 1u);
  EXPECT_EQ(release_idle_compression_state(), 0u) << "nothing left to free";
  finish.set_value();
  worker.join();

  // In use (a lease held), a thread's state stays whatever the passes.
  {
    const CompressionLease lease;
    const auto frame = maybe_compress_view(plain);
    ASSERT_TRUE(frame);
    std::thread([] {
      release_idle_compression_state();
      release_idle_compression_state();
    }).join();
    EXPECT_EQ(Bytes(frame->begin(), frame->end()), *before);
  }
  std::thread([] {
    release_idle_compression_state();
    release_idle_compression_state();
  }).join();
  EXPECT_EQ(maybe_compress(plain), before);
  EXPECT_EQ(maybe_decompress(*before, true), plain);
}

}  // namespace
}  // namespace morvane::core
