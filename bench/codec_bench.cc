// Peer message codec: encode and decode throughput of a StoreShard carrying
// 1 MiB of random bytes (bytes of payload per second; into a kept buffer, a
// fresh one, and a frame as a daemon sends it), and the memory that
// decoding the largest frame a daemon accepts (32 MiB of JSON) allocates.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>

#include "core/protocol/byte_scan.h"
#include "core/protocol/codec.h"

// Counting allocator: every operator new of this program goes through here.
namespace {
std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};

void* counted_alloc(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  const size_t live = g_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return p;
}
void counted_free(void* p) {
  if (!p) return;
  g_live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
}  // namespace

void* operator new(size_t n) { return counted_alloc(n); }
void* operator new[](size_t n) { return counted_alloc(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, size_t) noexcept { counted_free(p); }
void operator delete[](void* p, size_t) noexcept { counted_free(p); }

namespace {

using namespace morvane::core;

Bytes random_bytes(size_t n) {
  std::mt19937_64 rng(42);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

P2pMessage shard_message(size_t payload) {
  return p2p::StoreShard{std::string(64, 'a') + "_0", std::string(64, 'b'), random_bytes(payload)};
}

constexpr size_t kMiB = 1 << 20;

void BM_EncodeStoreShard1MiB(benchmark::State& state) {
  const P2pMessage m = shard_message(kMiB);
  Bytes out;
  for (auto _ : state) {
    out.clear();  // a connection's writer keeps its buffer
    serialize_p2p_message(m, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
  state.counters["json_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_EncodeStoreShard1MiB);

void BM_EncodeStoreShard1MiBFreshBuffer(benchmark::State& state) {
  const P2pMessage m = shard_message(kMiB);
  for (auto _ : state) {
    Bytes out = serialize_p2p_message(m);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_EncodeStoreShard1MiBFreshBuffer);

// The way a daemon sends: sized once, written into memory that is never
// zero-filled, after a 4-byte length prefix.
void BM_EncodeStoreShard1MiBFrame(benchmark::State& state) {
  const P2pMessage m = shard_message(kMiB);
  for (auto _ : state) {
    const size_t body = serialized_size(m);
    auto frame = std::make_unique_for_overwrite<uint8_t[]>(4 + body);
    write_p2p_message(m, frame.get() + 4, body);
    benchmark::DoNotOptimize(frame.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_EncodeStoreShard1MiBFrame);

// The same with the table writer alone (what processors without byte
// compress get).
void BM_EncodeStoreShard1MiBFrameTableWriter(benchmark::State& state) {
  json::set_byte_scan(json::ByteScan::Scalar);
  BM_EncodeStoreShard1MiBFrame(state);
  json::set_byte_scan(json::ByteScan::Auto);
}
BENCHMARK(BM_EncodeStoreShard1MiBFrameTableWriter);

// Only the sizing pass of the above.
void BM_SizeStoreShard1MiB(benchmark::State& state) {
  const P2pMessage m = shard_message(kMiB);
  for (auto _ : state) benchmark::DoNotOptimize(serialized_size(m));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_SizeStoreShard1MiB);

void BM_DecodeStoreShard1MiB(benchmark::State& state) {
  const Bytes frame = serialize_p2p_message(shard_message(kMiB));
  for (auto _ : state) {
    P2pMessage m = deserialize_p2p_message(frame);
    benchmark::DoNotOptimize(&m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_DecodeStoreShard1MiB);

// The same with each byte-array converter forced, the element-by-element one
// (1) included, to show what each contributes.
void BM_DecodeStoreShard1MiBByConverter(benchmark::State& state) {
  const auto scan = static_cast<json::ByteScan>(state.range(0));
  static constexpr const char* kNames[] = {"auto", "scalar", "portable", "ssse3", "avx2", "avx512"};
  if (!json::byte_scan_supported(scan)) {
    state.SkipWithError("not supported by this processor");
    return;
  }
  state.SetLabel(kNames[state.range(0)]);
  json::set_byte_scan(scan);
  const Bytes frame = serialize_p2p_message(shard_message(kMiB));
  for (auto _ : state) {
    P2pMessage m = deserialize_p2p_message(frame);
    benchmark::DoNotOptimize(&m);
  }
  json::set_byte_scan(json::ByteScan::Auto);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_DecodeStoreShard1MiBByConverter)->DenseRange(1, 5);

// Decoding the largest accepted frame: how much the decoder allocates at its
// peak, against the payload it yields.
void BM_DecodePeakMemory32MiBFrame(benchmark::State& state) {
  // Random bytes cost about 3.57 characters each; fill the frame to just
  // under 33554432 bytes.
  size_t payload = 9 * kMiB;
  Bytes frame = serialize_p2p_message(shard_message(payload));
  while (frame.size() < 33554432 - 64 * 1024) {
    payload += 16 * 1024;
    frame = serialize_p2p_message(shard_message(payload));
  }
  while (frame.size() > 33554432) {
    payload -= 1024;
    frame = serialize_p2p_message(shard_message(payload));
  }
  size_t peak = 0;
  for (auto _ : state) {
    const size_t base = g_live.load();
    g_peak.store(base);
    P2pMessage m = deserialize_p2p_message(frame);
    peak = g_peak.load() - base;
    benchmark::DoNotOptimize(&m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload));
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
  state.counters["payload_bytes"] = static_cast<double>(payload);
  state.counters["decode_peak_bytes"] = static_cast<double>(peak);
  state.counters["peak_per_payload"] = static_cast<double>(peak) / static_cast<double>(payload);
}
BENCHMARK(BM_DecodePeakMemory32MiBFrame)->Iterations(3);

// A hostile frame of the other kind: 32 MiB of empty fragment ids, each of
// which would cost a whole string object once decoded. The decoder refuses
// it; this shows what the refusal costs.
void BM_DecodePeakMemoryEmptyIds32MiBFrame(benchmark::State& state) {
  std::string json = R"({"type":"PruneShards","owner_peer_id":"o","active_fragment_ids":[)";
  json.reserve(33554432);
  json += "\"\"";
  while (json.size() + 5 <= 33554432) json += ",\"\"";
  json += "]}";
  const ByteView frame(reinterpret_cast<const uint8_t*>(json.data()), json.size());
  size_t peak = 0, ids = 0, refused = 0;
  for (auto _ : state) {
    const size_t base = g_live.load();
    g_peak.store(base);
    try {
      P2pMessage m = deserialize_p2p_message(frame);
      ids = std::get<p2p::PruneShards>(m).active_fragment_ids.size();
      benchmark::DoNotOptimize(&m);
    } catch (const DecodeError&) {
      ++refused;
    }
    peak = g_peak.load() - base;
  }
  state.counters["frame_bytes"] = static_cast<double>(json.size());
  state.counters["ids"] = static_cast<double>(ids);
  state.counters["refused"] = static_cast<double>(refused);
  state.counters["decode_peak_bytes"] = static_cast<double>(peak);
}
BENCHMARK(BM_DecodePeakMemoryEmptyIds32MiBFrame)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
