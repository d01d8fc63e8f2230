#include "core/chunk/chunking.h"

#include "core/chunk/compression_cache.h"

#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>

namespace morvane::core {

CompressError CompressError::compression(std::string message) {
  return CompressError(Kind::Compression, "Compression error: " + message, message);
}
CompressError CompressError::decompression(std::string message) {
  return CompressError(Kind::Decompression, "Decompression error: " + message, message);
}

std::string CompressError::debug() const {
  switch (kind_) {
    case Kind::Compression: return fmt::format("Compression({:?})", message_);
    case Kind::Decompression: return fmt::format("Decompression({:?})", message_);
  }
  return "CompressError";
}

namespace {

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

// zstd contexts hold megabytes of tables: one per thread, reused by every
// call, with the compressor's output buffer, where the frame is written and
// only a kept frame is copied out, at its own size rather than the chunk size.
// (Capping the output at one byte less than the input does not work: the
// compressor then gives up on some frames that would have fit exactly.)
struct ThreadState {
  std::mutex use;     // held by the thread while it uses the state
  bool used = false;  // since the last release pass
  std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx;
  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx;
  std::unique_ptr<uint8_t[]> buf;
  size_t cap = 0;
  void drop() {
    cctx.reset();
    dctx.reset();
    buf.reset();
    cap = 0;
  }
};

// Every thread's state, for the release. Never destroyed: threads may end
// after static objects are gone.
struct Registry {
  std::mutex m;
  std::set<ThreadState*> states;
};
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

struct ThreadHolder {
  ThreadState state;
  int depth = 0;  // leases held by this thread
  ThreadHolder() {
    std::lock_guard g(registry().m);
    registry().states.insert(&state);
  }
  ~ThreadHolder() {
    std::lock_guard g(registry().m);
    registry().states.erase(&state);
  }
};
ThreadHolder& holder() {
  thread_local ThreadHolder h;
  return h;
}

// The calling thread's state; the caller holds a CompressionLease.
ThreadState& state() {
  ThreadState& s = holder().state;
  s.used = true;
  return s;
}

ZSTD_CCtx* thread_cctx() {
  ThreadState& s = state();
  if (!s.cctx) s.cctx.reset(ZSTD_createCCtx());
  if (!s.cctx) throw CompressError::compression("cannot allocate a compression context");
  return s.cctx.get();
}
ZSTD_DCtx* thread_dctx() {
  ThreadState& s = state();
  if (!s.dctx) s.dctx.reset(ZSTD_createDCtx());
  if (!s.dctx) throw CompressError::decompression("cannot allocate a decompression context");
  return s.dctx.get();
}
uint8_t* thread_buffer(size_t n) {
  ThreadState& s = state();
  if (n > s.cap) {
    s.buf.reset();
    s.buf.reset(new uint8_t[n]);
    s.cap = n;
  }
  return s.buf.get();
}

// The first output guess of the decoder is capped: the frame header's content
// size is not trusted with an allocation of any size.
constexpr size_t kMaxInitialOutput = size_t{64} << 20;

void check_chunk_size(size_t chunk_size) {
  if (chunk_size == 0) throw CompressError::compression("chunk size must be at least 1 byte");
}

ChunkData make_chunk(ByteView plain, uint64_t offset) {
  ChunkData c;
  c.offset = offset;
  c.original_size = plain.size();
  if (auto frame = maybe_compress(plain)) {
    c.data = std::move(*frame);
    c.is_compressed = true;
  } else {
    c.data.assign(plain.begin(), plain.end());
  }
  return c;
}

}  // namespace

std::vector<ChunkData> split_into_chunks(ByteView input, size_t chunk_size) {
  check_chunk_size(chunk_size);
  std::vector<ChunkData> chunks;
  chunks.reserve(input.size() / chunk_size + 1);
  // The whole input is in memory already: chunks are cut as views of it, with
  // no staging buffer.
  for (size_t off = 0; off < input.size(); off += chunk_size) {
    const size_t len = std::min(chunk_size, input.size() - off);
    chunks.push_back(make_chunk(input.subspan(off, len), off));
  }
  return chunks;
}

std::vector<ChunkData> split_into_chunks(const ChunkReader& read, size_t chunk_size) {
  check_chunk_size(chunk_size);
  std::vector<ChunkData> chunks;
  Bytes buf(chunk_size);
  uint64_t offset = 0;
  for (;;) {
    // Short reads never end a chunk early: only a read of nothing does.
    size_t filled = 0;
    while (filled < chunk_size) {
      const size_t n = read(std::span<uint8_t>(buf).subspan(filled));
      if (n == 0) break;
      filled += std::min(n, chunk_size - filled);
    }
    if (filled == 0) break;
    chunks.push_back(make_chunk(ByteView(buf).first(filled), offset));
    offset += filled;
    if (filled < chunk_size) break;
  }
  return chunks;
}

std::optional<Bytes> maybe_compress(ByteView input) {
  const CompressionLease lease;
  const auto frame = maybe_compress_view(input);
  if (!frame) return std::nullopt;
  return Bytes(frame->begin(), frame->end());
}

std::optional<ByteView> maybe_compress_view(ByteView input) {
  // No frame is shorter than nothing.
  if (input.empty()) return std::nullopt;
  const CompressionLease lease;
  ZSTD_CCtx* ctx = thread_cctx();
  ZSTD_CCtx_reset(ctx, ZSTD_reset_session_and_parameters);
  const size_t set = ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, kZstdLevel);
  if (ZSTD_isError(set)) throw CompressError::compression(ZSTD_getErrorName(set));

  const size_t cap = ZSTD_compressBound(input.size());
  uint8_t* out = thread_buffer(cap);
  const size_t n = ZSTD_compress2(ctx, out, cap, input.data(), input.size());
  if (ZSTD_isError(n)) throw CompressError::compression(ZSTD_getErrorName(n));
  // Equal length is not shorter: the plain bytes are kept.
  if (n >= input.size()) return std::nullopt;
  return ByteView(out, n);
}

Bytes maybe_decompress(ByteView input, bool is_compressed) {
  if (!is_compressed) return Bytes(input.begin(), input.end());

  const CompressionLease lease;
  ZSTD_DCtx* ctx = thread_dctx();
  ZSTD_DCtx_reset(ctx, ZSTD_reset_session_and_parameters);

  Bytes out;
  size_t guess = ZSTD_DStreamOutSize();
  const unsigned long long declared = ZSTD_getFrameContentSize(input.data(), input.size());
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR)
    guess = std::max<size_t>(1, std::min<unsigned long long>(declared, kMaxInitialOutput));
  out.resize(guess);

  ZSTD_inBuffer in{input.data(), input.size(), 0};
  size_t produced = 0;
  size_t last = 0;  // 0 once the current frame is complete
  // Frames follow each other to the end of the input; decode them all.
  while (in.pos < in.size || (last != 0 && produced == out.size())) {
    if (produced == out.size()) out.resize(out.size() * 2);
    ZSTD_outBuffer ob{out.data(), out.size(), produced};
    last = ZSTD_decompressStream(ctx, &ob, &in);
    if (ZSTD_isError(last)) throw CompressError::decompression(ZSTD_getErrorName(last));
    produced = ob.pos;
  }
  if (last != 0) throw CompressError::decompression("incomplete zstd frame");
  out.resize(produced);
  return out;
}

CompressionLease::CompressionLease() : outermost_(holder().depth++ == 0) {
  if (outermost_) holder().state.use.lock();
}

CompressionLease::~CompressionLease() {
  if (outermost_) holder().state.use.unlock();
  --holder().depth;
}

size_t release_idle_compression_state() {
  size_t released = 0;
  std::lock_guard g(registry().m);
  for (ThreadState* s : registry().states) {
    std::unique_lock<std::mutex> using_it(s->use, std::try_to_lock);
    if (!using_it.owns_lock()) continue;  // at work now
    if (s->used) {
      s->used = false;  // used since the last pass: kept one more
      continue;
    }
    if (!s->cctx && !s->dctx && !s->buf) continue;
    s->drop();
    ++released;
  }
  return released;
}

}  // namespace morvane::core
