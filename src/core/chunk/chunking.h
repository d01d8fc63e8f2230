// Fixed-size chunking of a file and the per-chunk zstd step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"

namespace morvane::core {

// One cut chunk on its way to encryption.
struct ChunkData {
  Bytes data;                  // the zstd frame when compressed, else the plain bytes
  uint64_t offset = 0;         // position of the chunk's first plain byte in the file
  uint64_t original_size = 0;  // number of plain bytes in the chunk
  bool is_compressed = false;  // whether `data` is a zstd frame

  bool operator==(const ChunkData&) const = default;
};

class CompressError : public Error {
 public:
  enum class Kind { Compression, Decompression };

  // "Compression error: {message}"
  static CompressError compression(std::string message);
  // "Decompression error: {message}"
  static CompressError decompression(std::string message);

  Kind kind() const { return kind_; }
  // The compressor's or decompressor's own message.
  const std::string& message() const { return message_; }
  std::string debug() const override;

 private:
  CompressError(Kind kind, std::string text, std::string message)
      : Error(std::move(text)), kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

inline constexpr int kZstdLevel = 3;

// A byte source: fills as much of `buf` as it can and returns the count read;
// 0 means end of input. It may deliver fewer bytes than asked at any time.
// Read failures are thrown and pass through the cutter unchanged.
using ChunkReader = std::function<size_t(std::span<uint8_t> buf)>;

// Cuts the input into chunks of `chunk_size` plain bytes (the last holds the
// rest) and compresses each when that makes it strictly shorter. An empty
// input yields no chunk. A chunk size of 0 is refused with a Compression
// error: it would cut no chunk at all and a file would be recorded empty.
std::vector<ChunkData> split_into_chunks(ByteView input, size_t chunk_size);
// The same for a source that delivers its bytes in reads of any length.
std::vector<ChunkData> split_into_chunks(const ChunkReader& read, size_t chunk_size);

// zstd level 3 of the whole input; nothing when the frame would not be
// strictly shorter than the input (keep the plain bytes).
std::optional<Bytes> maybe_compress(ByteView input);
// The same decision and frame, left in this thread's compression buffer: the
// view stays valid until the next compression on this thread, and only while
// the thread holds a CompressionLease (compression_cache.h), which keeps an
// idle-state release away from it. For callers that only pass the frame on
// (the chunk sealer encrypts it at once).
std::optional<ByteView> maybe_compress_view(ByteView input);

// The plain bytes of a stored chunk: the decoded zstd stream (every frame up to
// the end of the input, with or without a recorded content size) when
// `is_compressed` is set, else a copy of the input.
Bytes maybe_decompress(ByteView input, bool is_compressed);

}  // namespace morvane::core
