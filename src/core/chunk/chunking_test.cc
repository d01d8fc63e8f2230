/*
 * Exercises cutting input into fixed-size chunks and the zstd step that packs and unpacks each
 * one. Most cutting tests run both overloads, the one over bytes in memory and the one that pulls
 * from a reader, and expect the same result from either. The helpers build reference frames by
 * calling zstd directly, so the code under test is measured against the library and not against
 * itself. Data built by the helpers comes from fixed seeds or repeated bytes, so a failing case
 * can be run again unchanged.
 */
#include "core/chunk/chunking.h"

#include <gtest/gtest.h>

#include "testing/random_data.h"
#include <zstd.h>

#include <random>

namespace morvane::core {
namespace {

using testing::random_bytes;

// Plain bytes of every chunk, concatenated, after checking the chunk layout.
Bytes check_and_join(const std::vector<ChunkData>& chunks, size_t chunk_size) {
  Bytes joined;
  for (size_t i = 0; i < chunks.size(); ++i) {
    const auto& c = chunks[i];
    // The bytes joined so far give the offset this chunk must have, so a gap, an overlap or a
    // wrong order shows at the first bad chunk.
    EXPECT_EQ(c.offset, joined.size()) << "chunk " << i;
    if (i + 1 < chunks.size()) {
      EXPECT_EQ(c.original_size, chunk_size) << "chunk " << i;
    }
    const Bytes plain = maybe_decompress(c.data, c.is_compressed);
    EXPECT_EQ(plain.size(), c.original_size) << "chunk " << i;
    joined.insert(joined.end(), plain.begin(), plain.end());
  }
  return joined;
}

// A source that hands out at most `step` bytes per read.
ChunkReader trickle(const Bytes& data, size_t step) {
  // The position is shared because a std::function may be copied, and every copy must go on from
  // the same place. The data is captured by reference and must outlive the reader.
  auto pos = std::make_shared<size_t>(0);
  return [&data, step, pos](std::span<uint8_t> buf) {
    // Once everything is handed out the last term is 0, so the read returns 0, which the cutter
    // takes as end of input.
    const size_t n = std::min({step, buf.size(), data.size() - *pos});
    std::copy_n(data.begin() + *pos, n, buf.begin());
    *pos += n;
    return n;
  };
}

TEST(Chunking, LayoutTable) {
  constexpr size_t C = 1000;
  struct Case {
    size_t len;
    std::vector<uint64_t> offsets;
    uint64_t last_size;
  };
  // Lengths sit on both sides of a chunk edge. Exactly 1000 bytes must give one chunk with no
  // empty one after it, while 1001 gives a second chunk at offset 1000 holding 1 byte.
  const Case cases[] = {
      {0, {}, 0},
      {1, {0}, 1},
      {C - 1, {0}, C - 1},
      {C, {0}, C},
      {C + 1, {0, C}, 1},
      {3 * C, {0, C, 2 * C}, C},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.len);
    // Half random, half repeated: some chunks compress and some stay plain.
    Bytes input = random_bytes(tc.len, 7);
    // With 3000 bytes the run of 'a' starts at 1500: the first chunk is all random, the second is
    // half and half, and the third is all repeated.
    for (size_t i = tc.len / 2; i < tc.len; ++i) input[i] = 'a';
    // Step 0 selects the in-memory overload. Step 7 does not divide 1000, so a chunk takes 142
    // reads of 7 bytes and one of 6; step 4096 is limited by the buffer instead.
    for (size_t step : {size_t{0}, size_t{1}, size_t{7}, size_t{4096}}) {
      SCOPED_TRACE(step);
      const auto chunks =
          step == 0 ? split_into_chunks(input, C) : split_into_chunks(trickle(input, step), C);
      std::vector<uint64_t> offsets;
      for (const auto& c : chunks) offsets.push_back(c.offset);
      EXPECT_EQ(offsets, tc.offsets);
      if (!chunks.empty()) {
        EXPECT_EQ(chunks.back().original_size, tc.last_size);
      }
      EXPECT_EQ(check_and_join(chunks, C), input);
      // Many small reads cut exactly the chunks one read does.
      EXPECT_EQ(chunks, split_into_chunks(input, C));
    }
  }
}

TEST(Chunking, RandomStaysPlainRepeatedIsCompressed) {
  const Bytes random = random_bytes(4096, 1);
  const Bytes repeated(4096, 'x');
  Bytes input = random;
  input.insert(input.end(), repeated.begin(), repeated.end());
  const auto chunks = split_into_chunks(input, 4096);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_FALSE(chunks[0].is_compressed);
  EXPECT_EQ(chunks[0].data, random);
  EXPECT_TRUE(chunks[1].is_compressed);
  EXPECT_LT(chunks[1].data.size(), 100u);
  EXPECT_EQ(maybe_decompress(chunks[1].data, true), repeated);
}

TEST(Chunking, ZeroChunkSizeIsRefused) {
  const Bytes input(10, 1);
  for (int reader = 0; reader < 2; ++reader) {
    try {
      reader ? split_into_chunks(trickle(input, 3), 0) : split_into_chunks(input, 0);
      ADD_FAILURE() << "chunk size 0 accepted";
    } catch (const CompressError& e) {
      EXPECT_EQ(e.kind(), CompressError::Kind::Compression);
      EXPECT_STREQ(e.what(), "Compression error: chunk size must be at least 1 byte");
    }
  }
}

TEST(Chunking, ReadFailurePassesThrough) {
  int calls = 0;
  ChunkReader failing = [&](std::span<uint8_t> buf) -> size_t {
    // Two reads deliver one byte each and the third throws while the 100-byte chunk is still being
    // filled, so the exception must win over returning a partial chunk.
    if (++calls > 2) throw std::runtime_error("disk gone");
    buf[0] = 1;
    return 1;
  };
  EXPECT_THROW(split_into_chunks(failing, 100), std::runtime_error);
}

// zstd level 3 with a fresh context: the frame maybe_compress would produce.
Bytes zstd3(const Bytes& in) {
  Bytes out(ZSTD_compressBound(in.size()));
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, 3);
  const size_t n = ZSTD_compress2(ctx, out.data(), out.size(), in.data(), in.size());
  ZSTD_freeCCtx(ctx);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// The "strictly shorter" boundary: a frame one byte shorter than its input is
// kept, one exactly as long is not. Inputs near the boundary are a random head
// followed by a run of zeros, whose length tunes the frame's size.
TEST(Compression, KeptOnlyWhenStrictlyShorter) {
  bool saw_equal = false, saw_one_shorter = false;
  for (size_t len = 64; len < 400 && !(saw_equal && saw_one_shorter); ++len) {
    // At most 39 zeros are written and the shortest input is 64 bytes, so the fill stays inside
    // it. The seed depends only on the length, so within one length only the zero run changes.
    for (size_t zeros = 0; zeros < 40; ++zeros) {
      Bytes in = random_bytes(len, static_cast<uint32_t>(len));
      std::fill(in.end() - static_cast<ptrdiff_t>(zeros), in.end(), 0);
      const size_t framed = zstd3(in).size();
      if (framed == len) {
        saw_equal = true;
        EXPECT_EQ(maybe_compress(in), std::nullopt) << len << "/" << zeros;
      } else if (framed + 1 == len) {
        saw_one_shorter = true;
        EXPECT_EQ(maybe_compress(in), zstd3(in)) << len << "/" << zeros;
      }
    }
  }
  // Without these two checks the test would pass even if the search never met a frame at the
  // boundary.
  EXPECT_TRUE(saw_equal);
  EXPECT_TRUE(saw_one_shorter);
  EXPECT_EQ(maybe_compress(Bytes{}), std::nullopt);
  EXPECT_EQ(maybe_compress(random_bytes(1, 1)), std::nullopt);
}

// A frame written by the streaming encoder with no pledged size, so its header
// records no content size.
Bytes streamed_frame(const Bytes& in) {
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, 3);
  Bytes out(ZSTD_compressBound(in.size()) + 64);
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  ZSTD_inBuffer ib{in.data(), in.size(), 0};
  // Starting with a continue call matters: were the first call the ending one, zstd would know the
  // total size and record it in the header.
  EXPECT_FALSE(ZSTD_isError(ZSTD_compressStream2(ctx, &ob, &ib, ZSTD_e_continue)));
  ZSTD_inBuffer none{nullptr, 0, 0};
  // A return of 0 means the frame is finished and fully flushed, so the output needs no further
  // call.
  EXPECT_EQ(ZSTD_compressStream2(ctx, &ob, &none, ZSTD_e_end), 0u);
  ZSTD_freeCCtx(ctx);
  out.resize(ob.pos);
  return out;
}

TEST(Decompression, DecodesEveryFrameKind) {
  Bytes text;
  for (int i = 0; i < 20000; ++i) text.push_back(static_cast<uint8_t>("lorem ipsum "[i % 12]));
  const Bytes big(3 << 20, 'z');  // grows the output well past its first guess
  const Bytes streamed = streamed_frame(text);
  // If the header did record a size, the unsized cases below would silently test the sized path.
  ASSERT_EQ(ZSTD_getFrameContentSize(streamed.data(), streamed.size()),
            ZSTD_CONTENTSIZE_UNKNOWN);
  // The first header declares 20000 bytes, which sets the first output size. The second frame then
  // forces repeated doubling, up to 5120000, before the result is trimmed to what was produced.
  Bytes two = zstd3(text);
  const Bytes second = streamed_frame(big);
  two.insert(two.end(), second.begin(), second.end());
  Bytes text_then_big = text;
  text_then_big.insert(text_then_big.end(), big.begin(), big.end());

  struct Case {
    const char* name;
    Bytes frame, plain;
  };
  const Case cases[] = {
      {"sized frame", zstd3(text), text},
      {"unsized frame", streamed, text},
      {"large unsized frame", streamed_frame(big), big},
      {"two frames", two, text_then_big},
      {"empty content", streamed_frame({}), {}},
      {"nothing", {}, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(maybe_decompress(tc.frame, true), tc.plain);
  }
}

TEST(Decompression, FlagClearReturnsInputUnchanged) {
  // The input is a valid frame on purpose: the flag alone decides whether to decode, not the
  // content.
  const Bytes frame = zstd3(Bytes(1000, 'q'));
  EXPECT_EQ(maybe_decompress(frame, false), frame);
}

TEST(Decompression, BadInputFails) {
  const Bytes frame = zstd3(random_bytes(5000, 3));
  struct Case {
    const char* name;
    Bytes input;
    const char* message;
  };
  // The truncated frame uses up its input without an error from zstd, so the decoder's final
  // completeness check reports it. In the last case the first frame decodes in full, then the
  // leftover bytes are read as a new frame and the whole call fails.
  const Case cases[] = {
      {"garbage", random_bytes(100, 9), "Unknown frame descriptor"},
      {"truncated", Bytes(frame.begin(), frame.end() - 10), "incomplete zstd frame"},
      {"trailing garbage", [&] {
         Bytes b = frame;
         b.insert(b.end(), {1, 2, 3, 4, 5, 6, 7, 8});
         return b;
       }(),
       "Unknown frame descriptor"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    try {
      maybe_decompress(tc.input, true);
      ADD_FAILURE() << "decompression succeeded";
    } catch (const CompressError& e) {
      EXPECT_EQ(e.kind(), CompressError::Kind::Decompression);
      EXPECT_EQ(e.what(), std::string("Decompression error: ") + tc.message);
      EXPECT_EQ(e.debug(), std::string("Decompression(\"") + tc.message + "\")");
    }
  }
}

TEST(CompressError, Texts) {
  const auto c = CompressError::compression("boom");
  EXPECT_STREQ(c.what(), "Compression error: boom");
  EXPECT_EQ(c.debug(), "Compression(\"boom\")");
}

}  // namespace
}  // namespace morvane::core
