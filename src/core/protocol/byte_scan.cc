/*
 * Turns text such as "12,7,255," into bytes and back, many characters at a time, and does the
 * counting that goes with it. A scan stores one byte per accepted element and leaves the caller's
 * pointer just past the last comma it took, so a malformed element or a short tail is still there,
 * whole, for the caller. The CPU's best kernel is worked out once; a process-wide atomic can
 * override it, and scanning, comma counting and printing consult that setting on each call. The
 * vector scans also read the three bytes before the start pointer, so those must be readable.
 */
#include "core/protocol/byte_scan.h"

#include <atomic>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#define MORVANE_X86 1
#include <immintrin.h>
#endif

namespace morvane::core::json {

namespace {

// The portable converter: the commas of 64 characters come from one bitmask,
// so each element's parse does not wait for the previous one's length.
inline uint64_t comma_mask64(const uint8_t* p) {
#if defined(__SSE2__)
  const __m128i comma = _mm_set1_epi8(',');
  // Bit n stands for the character at p + n, so the lowest set bit is the first comma in the text.
  uint64_t mask = 0;
  for (int i = 0; i < 4; ++i) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    mask |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, comma))))
            << (16 * i);
  }
  return mask;
#else
  uint64_t mask = 0;
  for (int i = 0; i < 64; ++i) mask |= static_cast<uint64_t>(p[i] == ',') << i;
  return mask;
#endif
}

// Takes the commas of a block from the lowest bit up, with q at the start of the element that the
// next comma ends. The next block begins after the last comma, not 64 characters on, so an element
// cut by the block's edge is read again whole.
size_t scan_portable(const uint8_t*& p_io, const uint8_t* end, uint8_t* out, size_t room) {
  const uint8_t* p = p_io;
  size_t k = 0;
  // q[1] and q[2] are read whatever the element's length: an empty one ended by the block's last
  // character has q = p + 63 and reads p + 65, so 64 characters would not be enough.
  while (end - p >= 68 && room - k >= 64) {
    uint64_t commas = comma_mask64(p);
    const uint8_t* q = p;
    bool bad = false;
    while (commas != 0) {
      const unsigned pos = static_cast<unsigned>(__builtin_ctzll(commas));
      commas &= commas - 1;
      const uint8_t* const e = p + pos;
      const size_t len = static_cast<size_t>(e - q);
      const unsigned a = static_cast<unsigned>(q[0]) - '0';
      const unsigned b = static_cast<unsigned>(q[1]) - '0';
      const unsigned c = static_cast<unsigned>(q[2]) - '0';
      const unsigned two = len >= 2, three = len == 3;
      // Adds only what a longer element needs on top of the shorter reading. For 47 that is 4 +
      // (36 + 7); for 255 it is 2 + (18 + 5) + (180 + 45 + 5).
      const unsigned value = a + two * (9 * a + b) + three * (90 * a + 9 * b + c);
      // len is unsigned, so an empty element wraps to a huge number and fails the first test.
      // Characters below '0' wrap in the same way and fail as digits. The single & and | evaluate
      // every test without a branch.
      const bool ok = (len - 1 <= 2) & (a <= 9) & ((two == 0) | (b <= 9)) & ((three == 0) | (c <= 9)) &
                      !((a == 0) & (two != 0)) & (value <= 255);
      if (!ok) {
        bad = true;
        break;
      }
      out[k++] = static_cast<uint8_t>(value);
      q = e + 1;
    }
    // A block without a comma holds no whole element.
    const bool progressed = q != p;
    // After a bad element q still points at its first character, so the caller resumes there with
    // the elements before it already stored.
    p = q;
    if (bad || !progressed) break;
  }
  p_io = p;
  return k;
}

#if MORVANE_X86

// For each 8-bit mask, the positions of its set bits in order: the shuffle
// that packs the bytes at those positions to the front.
struct PackTable {
  alignas(8) uint8_t index[256][8] = {};
  uint8_t count[256] = {};
  constexpr PackTable() {
    for (unsigned m = 0; m < 256; ++m) {
      unsigned n = 0;
      for (unsigned bit = 0; bit < 8; ++bit)
        if (m & (1u << bit)) index[m][n++] = static_cast<uint8_t>(bit);
      count[m] = static_cast<uint8_t>(n);
      // pshufb writes zero for an index with its top bit set, and 0x80 keeps that bit when pack16
      // adds 8 for the upper lanes. For mask 0x22 the row starts 1, 5 and the count is 2.
      for (unsigned j = n; j < 8; ++j) index[m][j] = 0x80;
    }
  }
};
constexpr PackTable kPack{};

// Lane tables for pshufb, indexed by a digit 0..9: ten times it, a hundred
// times it (a marker above 2, caught by the limit), and the largest value the
// last two digits may have below that hundreds digit (as a signed byte).
#define MORVANE_TENS 0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 0, 0, 0, 0, 0, 0
#define MORVANE_HUNDREDS 0, 100, (char)200, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0
// Two digits make at most 99, so 127 lets hundreds digits 0 and 1 through. 256 has 56 above 55 and
// fails; 300 has 0 above -1 and fails, as does any value with a hundreds digit from 3 up.
#define MORVANE_LIMITS 127, 127, 55, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1

// Writes the bytes of v at the lanes set in the 16-bit mask, in order.
__attribute__((target("ssse3,popcnt"))) inline uint8_t* pack16(__m128i v, unsigned mask, uint8_t* w) {
  const unsigned lo = mask & 0xFF, hi = (mask >> 8) & 0xFF;
  const __m128i lo_index = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kPack.index[lo]));
  const __m128i hi_index =
      _mm_add_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(kPack.index[hi])), _mm_set1_epi8(8));
  // Each store writes eight bytes, but w advances only by the number of set bits, so the next
  // store overwrites the zero filler. The caller needs room for up to eight bytes past the
  // returned pointer.
  _mm_storel_epi64(reinterpret_cast<__m128i*>(w), _mm_shuffle_epi8(v, lo_index));
  w += kPack.count[lo];
  _mm_storel_epi64(reinterpret_cast<__m128i*>(w), _mm_shuffle_epi8(v, hi_index));
  return w + kPack.count[hi];
}

// Each step looks at a fixed block of characters together with the three
// before each one, so no step waits for where the previous element ended.
// Lane i holds, if a comma stands there, the value of the digits before it;
// it is marked bad if the text up to it leaves the compact form. Only commas
// before the first bad lane are converted.

__attribute__((target("ssse3,popcnt"))) size_t scan_ssse3(const uint8_t*& p_io, const uint8_t* end,
                                                           uint8_t* out, size_t room) {
  const __m128i zero = _mm_set1_epi8('0'), nine = _mm_set1_epi8(9), comma = _mm_set1_epi8(',');
  const __m128i tens = _mm_setr_epi8(MORVANE_TENS), hundreds = _mm_setr_epi8(MORVANE_HUNDREDS),
                limits = _mm_setr_epi8(MORVANE_LIMITS);
  const uint8_t* p = p_io;
  // p moves by whole blocks while resume stays just past the last converted comma, so an element
  // left unfinished at a block's edge is handed back from its first digit.
  const uint8_t* resume = p;
  uint8_t* w = out;
  uint8_t* const w_end = out + room;
  while (end - p >= 16 && w_end - w >= 32) {
    // In each lane x is the character itself and a, b and c are those one, two and three places
    // before it. On the first step they reach back before the start pointer: the byte directly
    // before it must not be a digit, or it would be read as part of the first element.
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                  a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p - 1)),
                  b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p - 2)),
                  c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p - 3));
    const __m128i da = _mm_sub_epi8(a, zero), db = _mm_sub_epi8(b, zero), dc = _mm_sub_epi8(c, zero),
                  dx = _mm_sub_epi8(x, zero);
    // An unsigned "at most 9" test: min(d, 9) equals d only for 0 to 9, and characters below '0'
    // have wrapped to large values.
    const __m128i gx = _mm_cmpeq_epi8(_mm_min_epu8(dx, nine), dx);
    const __m128i ga = _mm_cmpeq_epi8(_mm_min_epu8(da, nine), da);
    const __m128i gb = _mm_cmpeq_epi8(_mm_min_epu8(db, nine), db);
    const __m128i gc = _mm_cmpeq_epi8(_mm_min_epu8(dc, nine), dc);
    const __m128i cx = _mm_cmpeq_epi8(x, comma);
    // The hundreds digit counts only if the tens place is a digit too. At the last comma of "3,7,"
    // the 3 stands three places back but belongs to another element.
    const __m128i h = _mm_and_si128(dc, _mm_and_si128(gc, gb));
    const __m128i t = _mm_add_epi8(_mm_shuffle_epi8(tens, _mm_and_si128(db, gb)), da);
    // At the comma of "255," the tens table gives 50, plus 5 makes t = 55, and 200 more makes 255,
    // which still fits a byte. Lanes without a comma hold meaningless values that the packing
    // drops.
    const __m128i value = _mm_add_epi8(_mm_shuffle_epi8(hundreds, h), t);
    const __m128i over = _mm_cmpgt_epi8(t, _mm_shuffle_epi8(limits, h));
    // Not a digit or a comma; a comma without a digit before it; a fourth
    // digit in a row; a digit after a leading zero; a value above 255.
    __m128i bad = _mm_andnot_si128(_mm_or_si128(gx, cx), _mm_set1_epi8(-1));
    bad = _mm_or_si128(bad, _mm_andnot_si128(ga, cx));
    bad = _mm_or_si128(bad, _mm_and_si128(_mm_and_si128(gx, ga), _mm_and_si128(gb, gc)));
    bad = _mm_or_si128(bad, _mm_andnot_si128(gb, _mm_and_si128(gx, _mm_cmpeq_epi8(a, zero))));
    bad = _mm_or_si128(bad, _mm_and_si128(cx, over));
    const unsigned bad_bits = static_cast<unsigned>(_mm_movemask_epi8(bad));
    unsigned commas = static_cast<unsigned>(_mm_movemask_epi8(cx));
    // Keeps only commas below the first bad lane: with lane 6 bad the mask is 63, lanes 0 to 5. A
    // closing bracket is a bad lane as well, so an array normally ends here, its last element left
    // unconverted because no comma follows it.
    if (bad_bits) commas &= (1u << __builtin_ctz(bad_bits)) - 1;
    w = pack16(value, commas, w);
    // One past the highest comma kept. With that comma in lane 9, clz is 22 and resume becomes p +
    // 10.
    if (commas) resume = p + 32 - __builtin_clz(commas);
    if (bad_bits) break;
    p += 16;
  }
  p_io = resume;
  return static_cast<size_t>(w - out);
}

__attribute__((target("avx2,popcnt"))) size_t scan_avx2(const uint8_t*& p_io, const uint8_t* end, uint8_t* out,
                                                        size_t room) {
  const __m256i zero = _mm256_set1_epi8('0'), nine = _mm256_set1_epi8(9), comma = _mm256_set1_epi8(',');
  // The 256-bit shuffle looks up each 128-bit half in its own half of the table, so both halves
  // need a full copy.
  const __m256i tens = _mm256_setr_epi8(MORVANE_TENS, MORVANE_TENS),
                hundreds = _mm256_setr_epi8(MORVANE_HUNDREDS, MORVANE_HUNDREDS),
                limits = _mm256_setr_epi8(MORVANE_LIMITS, MORVANE_LIMITS);
  const uint8_t* p = p_io;
  const uint8_t* resume = p;
  uint8_t* w = out;
  uint8_t* const w_end = out + room;
  while (end - p >= 32 && w_end - w >= 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
                  a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p - 1)),
                  b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p - 2)),
                  c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p - 3));
    const __m256i da = _mm256_sub_epi8(a, zero), db = _mm256_sub_epi8(b, zero), dc = _mm256_sub_epi8(c, zero),
                  dx = _mm256_sub_epi8(x, zero);
    const __m256i gx = _mm256_cmpeq_epi8(_mm256_min_epu8(dx, nine), dx);
    const __m256i ga = _mm256_cmpeq_epi8(_mm256_min_epu8(da, nine), da);
    const __m256i gb = _mm256_cmpeq_epi8(_mm256_min_epu8(db, nine), db);
    const __m256i gc = _mm256_cmpeq_epi8(_mm256_min_epu8(dc, nine), dc);
    const __m256i cx = _mm256_cmpeq_epi8(x, comma);
    const __m256i h = _mm256_and_si256(dc, _mm256_and_si256(gc, gb));
    const __m256i t = _mm256_add_epi8(_mm256_shuffle_epi8(tens, _mm256_and_si256(db, gb)), da);
    const __m256i value = _mm256_add_epi8(_mm256_shuffle_epi8(hundreds, h), t);
    const __m256i over = _mm256_cmpgt_epi8(t, _mm256_shuffle_epi8(limits, h));
    __m256i bad = _mm256_andnot_si256(_mm256_or_si256(gx, cx), _mm256_set1_epi8(-1));
    bad = _mm256_or_si256(bad, _mm256_andnot_si256(ga, cx));
    bad = _mm256_or_si256(bad, _mm256_and_si256(_mm256_and_si256(gx, ga), _mm256_and_si256(gb, gc)));
    bad = _mm256_or_si256(bad, _mm256_andnot_si256(gb, _mm256_and_si256(gx, _mm256_cmpeq_epi8(a, zero))));
    bad = _mm256_or_si256(bad, _mm256_and_si256(cx, over));
    const unsigned bad_bits = static_cast<unsigned>(_mm256_movemask_epi8(bad));
    unsigned commas = static_cast<unsigned>(_mm256_movemask_epi8(cx));
    if (bad_bits) commas &= (1u << __builtin_ctz(bad_bits)) - 1;
    // The two pack16 calls make four eight-byte stores, each starting at most eight bytes after
    // the one before, which stays within the 32 bytes of room the loop checked.
    w = pack16(_mm256_castsi256_si128(value), commas & 0xFFFF, w);
    w = pack16(_mm256_extracti128_si256(value, 1), commas >> 16, w);
    if (commas) resume = p + 32 - __builtin_clz(commas);
    if (bad_bits) break;
    p += 32;
  }
  p_io = resume;
  return static_cast<size_t>(w - out);
}

// The same 64 characters a step, with mask registers for the lane tests and
// one compress instead of the packing table.
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi2,bmi2,popcnt"))) size_t scan_avx512(
    const uint8_t*& p_io, const uint8_t* end, uint8_t* out, size_t room) {
  const __m512i zero = _mm512_set1_epi8('0'), nine = _mm512_set1_epi8(9), comma = _mm512_set1_epi8(',');
  // The zero-masked broadcast (all lanes kept): the plain one starts from an
  // undefined register, which GCC's optimiser reports as used uninitialised.
  const __m512i tens = _mm512_maskz_broadcast_i32x4(0xFFFF, _mm_setr_epi8(MORVANE_TENS)),
                hundreds = _mm512_maskz_broadcast_i32x4(0xFFFF, _mm_setr_epi8(MORVANE_HUNDREDS)),
                limits = _mm512_maskz_broadcast_i32x4(0xFFFF, _mm_setr_epi8(MORVANE_LIMITS));
  const uint8_t* p = p_io;
  const uint8_t* resume = p;
  uint8_t* w = out;
  uint8_t* const w_end = out + room;
  while (end - p >= 64 && w_end - w >= 64) {
    const __m512i x = _mm512_loadu_si512(p), a = _mm512_loadu_si512(p - 1), b = _mm512_loadu_si512(p - 2),
                  c = _mm512_loadu_si512(p - 3);
    const __m512i da = _mm512_sub_epi8(a, zero), db = _mm512_sub_epi8(b, zero), dc = _mm512_sub_epi8(c, zero);
    const __mmask64 gx = _mm512_cmple_epu8_mask(_mm512_sub_epi8(x, zero), nine);
    const __mmask64 ga = _mm512_cmple_epu8_mask(da, nine), gb = _mm512_cmple_epu8_mask(db, nine),
                    gc = _mm512_cmple_epu8_mask(dc, nine);
    const __mmask64 cx = _mm512_cmpeq_epi8_mask(x, comma);
    const __m512i h = _mm512_maskz_mov_epi8(gc & gb, dc);
    const __m512i t = _mm512_add_epi8(_mm512_shuffle_epi8(tens, _mm512_maskz_mov_epi8(gb, db)), da);
    const __m512i value = _mm512_add_epi8(_mm512_shuffle_epi8(hundreds, h), t);
    const __mmask64 over = _mm512_cmpgt_epi8_mask(t, _mm512_shuffle_epi8(limits, h));
    const __mmask64 zero_a = _mm512_cmpeq_epi8_mask(a, zero);
    // The same five tests as in scan_ssse3, in the same order. A change to the accepted form has
    // to be made in every kernel, or the result would depend on the CPU.
    const uint64_t bad = ~(gx | cx) | (cx & ~ga) | (gx & ga & gb & gc) | (gx & ~gb & zero_a) | (cx & over);
    uint64_t commas = cx;
    if (bad) commas &= (uint64_t{1} << __builtin_ctzll(bad)) - 1;
    // The compress moves the kept lanes to the front and zeroes the others, and all 64 bytes are
    // stored. Bytes of out beyond the returned count are therefore overwritten, which is why the
    // loop asks for 64 bytes of room.
    _mm512_storeu_si512(w, _mm512_maskz_compress_epi8(commas, value));
    w += _mm_popcnt_u64(commas);
    if (commas) resume = p + 64 - __builtin_clzll(commas);
    if (bad) break;
    p += 64;
  }
  p_io = resume;
  return static_cast<size_t>(w - out);
}

#undef MORVANE_TENS
#undef MORVANE_HUNDREDS
#undef MORVANE_LIMITS

#endif  // MORVANE_X86

ByteScan best_scan() {
#if MORVANE_X86
  // Has to come before the queries below in case this runs during static initialisation, before
  // the runtime has filled in its CPU data.
  __builtin_cpu_init();
  // Widest first. The features tested must cover the target attributes of every function
  // dispatched on the value: Avx512 also selects the comma counter and the printer.
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi2") &&
      __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt"))
    return ByteScan::Avx512;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt")) return ByteScan::Avx2;
  if (__builtin_cpu_supports("ssse3") && __builtin_cpu_supports("popcnt")) return ByteScan::Ssse3;
#endif
  return ByteScan::Portable;
}

ByteScan best() {
  // Initialised once, on the first call, even when several threads arrive together.
  static const ByteScan choice = best_scan();
  return choice;
}

// Auto is stored as it is and resolved by byte_scan() on each read.
std::atomic<ByteScan> g_scan{ByteScan::Auto};

}  // namespace

bool byte_scan_supported(ByteScan scan) {
  switch (scan) {
    case ByteScan::Auto:
    case ByteScan::Scalar:
    case ByteScan::Portable:
      return true;
    case ByteScan::Ssse3:
      // A CPU whose best kernel is a wider one is taken to run the narrower ones too, so each case
      // lists itself and those above it.
      return best() == ByteScan::Ssse3 || best() == ByteScan::Avx2 || best() == ByteScan::Avx512;
    case ByteScan::Avx2:
      return best() == ByteScan::Avx2 || best() == ByteScan::Avx512;
    case ByteScan::Avx512:
      return best() == ByteScan::Avx512;
  }
  return false;
}

void set_byte_scan(ByteScan scan) {
  // An unsupported request becomes Auto, so dispatch does not reach instructions the CPU lacks.
  // Relaxed order is enough because the value publishes no other data.
  g_scan.store(byte_scan_supported(scan) ? scan : ByteScan::Auto, std::memory_order_relaxed);
}

ByteScan byte_scan() {
  const ByteScan s = g_scan.load(std::memory_order_relaxed);
  return s == ByteScan::Auto ? best() : s;
}

// A return of 0 need not mean malformed text: fewer characters or less room than one step of the
// chosen kernel asks for gives it too.
size_t scan_compact_bytes(const uint8_t*& p, const uint8_t* end, uint8_t* out, size_t room) {
  switch (byte_scan()) {
#if MORVANE_X86
    case ByteScan::Avx512:
      return scan_avx512(p, end, out, room);
    case ByteScan::Avx2:
      return scan_avx2(p, end, out, room);
    case ByteScan::Ssse3:
      return scan_ssse3(p, end, out, room);
#endif
    case ByteScan::Portable:
      return scan_portable(p, end, out, room);
    // Scalar comes here: p does not move and every element is left to the caller.
    default:
      return 0;
  }
}

namespace {

// Returns -1 if no ']' comes before end. The first ']' ends the count, with no regard to nesting
// or quotes. The loop at the bottom handles tails under 16 characters, and the whole input where
// the vector part is not compiled.
long count_commas_sse2(const uint8_t* p, const uint8_t* end) {
  size_t count = 0;
#if defined(__x86_64__)
  // One pass: per-lane counters, folded before they can wrap.
  const __m128i comma = _mm_set1_epi8(','), close = _mm_set1_epi8(']');
  while (end - p >= 16) {
    __m128i lanes = _mm_setzero_si128();
    for (int round = 0; round < 255 && end - p >= 16; ++round, p += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const unsigned closing = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, close)));
      if (closing) {
        // With the bracket in lane 5 this is 31, so only commas in lanes 0 to 4 count.
        const unsigned before = (1u << __builtin_ctz(closing)) - 1;
        const unsigned commas = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, comma)));
        // Summing against zero adds up the eight counters of each half. The rounds before this
        // block are still unfolded in lanes, so they must be added before returning.
        const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
        count += static_cast<size_t>(_mm_cvtsi128_si64(sums)) +
                 static_cast<size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums))) +
                 static_cast<size_t>(__builtin_popcount(commas & before));
        return static_cast<long>(count);
      }
      // A match compares as -1, so subtracting adds one. After 255 rounds a lane holds at most
      // 255, the most a byte can.
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(x, comma));
    }
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    count += static_cast<size_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
#endif
  for (; p != end; ++p) {
    if (*p == ']') return static_cast<long>(count);
    count += *p == ',';
  }
  return -1;
}

#if MORVANE_X86
// 64 characters per step; the step holding the bracket is left to the
// narrower loop.
__attribute__((target("avx2"))) long count_commas_avx2(const uint8_t* p, const uint8_t* end) {
  const __m256i comma = _mm256_set1_epi8(','), close = _mm256_set1_epi8(']');
  size_t count = 0;
  bool closed = false;
  while (!closed && end - p >= 64) {
    __m256i lanes = _mm256_setzero_si256();
    // Two counts per lane per step: fold the lanes before they can wrap.
    for (int round = 0; round < 127 && end - p >= 64; ++round, p += 64) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
      const __m256i closing = _mm256_or_si256(_mm256_cmpeq_epi8(x, close), _mm256_cmpeq_epi8(y, close));
      if (!_mm256_testz_si256(closing, closing)) {
        // The break skips the loop's p += 64, so the narrower loop rescans this block from its
        // start and none of its commas has been counted yet. The flag ends the outer loop too,
        // which would otherwise meet the same block forever.
        closed = true;
        break;
      }
      // 127 steps leave at most 254 in a lane; a 128th could reach 256 and wrap to 0.
      lanes = _mm256_sub_epi8(lanes, _mm256_cmpeq_epi8(x, comma));
      lanes = _mm256_sub_epi8(lanes, _mm256_cmpeq_epi8(y, comma));
    }
    const __m256i sums = _mm256_sad_epu8(lanes, _mm256_setzero_si256());
    count += static_cast<size_t>(_mm256_extract_epi64(sums, 0)) + static_cast<size_t>(_mm256_extract_epi64(sums, 1)) +
             static_cast<size_t>(_mm256_extract_epi64(sums, 2)) + static_cast<size_t>(_mm256_extract_epi64(sums, 3));
  }
  const long rest = count_commas_sse2(p, end);
  // No bracket in the rest means none at all, so the commas counted so far are dropped and -1 is
  // passed on.
  return rest < 0 ? -1 : rest + static_cast<long>(count);
}
#endif

#if MORVANE_X86
__attribute__((target("avx512f,avx512bw,popcnt"))) long count_commas_avx512(const uint8_t* p, const uint8_t* end) {
  const __m512i comma = _mm512_set1_epi8(','), close = _mm512_set1_epi8(']');
  size_t count = 0;
  for (; end - p >= 64; p += 64) {
    const __m512i x = _mm512_loadu_si512(p);
    const uint64_t commas = _mm512_cmpeq_epi8_mask(x, comma);
    const uint64_t closing = _mm512_cmpeq_epi8_mask(x, close);
    if (closing) {
      // A bracket in lane 0 gives an empty mask, so none of this block's commas count.
      return static_cast<long>(count + _mm_popcnt_u64(commas & ((uint64_t{1} << __builtin_ctzll(closing)) - 1)));
    }
    count += _mm_popcnt_u64(commas);
  }
  const long rest = count_commas_sse2(p, end);
  return rest < 0 ? -1 : rest + static_cast<long>(count);
}
#endif

}  // namespace

long count_commas_before_close(const uint8_t* p, const uint8_t* end) {
#if MORVANE_X86
  const ByteScan scan = byte_scan();
  if (scan == ByteScan::Avx512) return count_commas_avx512(p, end);
  if (scan == ByteScan::Avx2) return count_commas_avx2(p, end);
#endif
  // The other settings, Scalar among them, share this function: the choice changes the speed, not
  // the count.
  return count_commas_sse2(p, end);
}

namespace {

#if MORVANE_X86
// Sixteen values a step: their digits by multiplying (h = v * 656 >> 16,
// t = r * 6554 >> 16 are exact below 256 and 100), laid out as "HTO," per
// value, then the leading zeros squeezed out by one compress. Each step
// stores 64 bytes, of which it keeps 32 to 64: stops while at least 32
// values remain, whose text (two bytes or more each) covers the overhang.
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi2,bmi2,popcnt"))) size_t print_avx512(
    const uint8_t* src, size_t n, uint8_t*& out_io) {
  const __m256i c100 = _mm256_set1_epi16(656), c10 = _mm256_set1_epi16(6554), hundred = _mm256_set1_epi16(100),
                ten = _mm256_set1_epi16(10), ht_chars = _mm256_set1_epi16(0x3030),
                oc_chars = _mm256_set1_epi16(',' << 8 | '0');
  // Word 2j takes value j's "HT", word 2j + 1 its "O,".
  alignas(64) static constexpr uint16_t kInterleave[32] = {0,  32, 1,  33, 2,  34, 3,  35, 4,  36, 5,
                                                           37, 6,  38, 7,  39, 8,  40, 9,  41, 10, 42,
                                                           11, 43, 12, 44, 13, 45, 14, 46, 15, 47};
  const __m512i interleave = _mm512_load_si512(kInterleave);
  uint8_t* out = out_io;
  size_t i = 0;
  for (; n - i >= 32; i += 16) {
    const __m256i v = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)));
    // For 207, 207 * 656 >> 16 is 2, which leaves r = 7; then 7 * 6554 >> 16 is 0 and o is 7.
    const __m256i h = _mm256_mulhi_epu16(v, c100);
    const __m256i r = _mm256_sub_epi16(v, _mm256_mullo_epi16(h, hundred));
    const __m256i t = _mm256_mulhi_epu16(r, c10);
    const __m256i o = _mm256_sub_epi16(r, _mm256_mullo_epi16(t, ten));
    // The low byte of a word comes first in memory, so H goes there and T is shifted into the high
    // byte; 0x3030 makes both into characters.
    const __m256i ht = _mm256_add_epi16(_mm256_add_epi16(h, _mm256_slli_epi16(t, 8)), ht_chars);
    const __m256i oc = _mm256_add_epi16(o, oc_chars);
    // Indices from 32 up pick from the second source. The casts leave the upper halves undefined,
    // and the table avoids them by using only 0 to 15 and 32 to 47.
    const __m512i text =
        _mm512_permutex2var_epi16(_mm512_castsi256_si512(ht), interleave, _mm512_castsi256_si512(oc));
    // Per value: H from 100, T from 10, O and the comma always.
    const uint64_t from10 = _mm256_cmpge_epu16_mask(v, ten), from100 = _mm256_cmpge_epu16_mask(v, hundred);
    // Each value owns four mask bits, lowest first for H, T, O and the comma, and pdep spreads the
    // per-value bits to them. 7 keeps 0xC, 42 keeps 0xE and 207 keeps 0xF: T is decided by the
    // value, not by its own digit, so the inner zero stays.
    const uint64_t keep = _pdep_u64(from100, 0x1111111111111111ull) | _pdep_u64(from10, 0x2222222222222222ull) |
                          0xCCCCCCCCCCCCCCCCull;
    _mm512_storeu_si512(out, _mm512_maskz_compress_epi8(keep, text));
    out += _mm_popcnt_u64(keep);
  }
  out_io = out;
  return i;
}
#endif

}  // namespace

// Returns how many leading values were written, each followed by a comma, and moves out past their
// text. The caller prints the rest: of 100 values the AVX-512 loop takes 80 and leaves 20. With
// any other kernel nothing is written.
size_t print_compact_bytes(const uint8_t* src, size_t n, uint8_t*& out) {
#if MORVANE_X86
  if (byte_scan() == ByteScan::Avx512) return print_avx512(src, n, out);
#endif
  return 0;
}

// Adds one for a value from 10 and two for one from 100, which is the number of digits beyond the
// first. 7, 42 and 207 give 0 + 1 + 2 = 3, so with one digit each they take 6 digits.
size_t count_at_least_10_and_100(const uint8_t* p, size_t n) {
  size_t count = 0;
  const uint8_t* const end = p + n;
#if defined(__SSE2__)
  // Per-lane counters gain at most two a step: fold them before they wrap.
  const __m128i ten = _mm_set1_epi8(10), hundred = _mm_set1_epi8(100);
  while (end - p >= 16) {
    __m128i lanes = _mm_setzero_si128();
    for (int round = 0; round < 127 && end - p >= 16; ++round, p += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      // max(x, 10) equals x exactly when x is at least 10, an unsigned test, so values above 127
      // count correctly.
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(_mm_max_epu8(x, ten), x));
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(_mm_max_epu8(x, hundred), x));
    }
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    count += static_cast<size_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
#endif
  for (; p != end; ++p) count += (*p >= 10) + (*p >= 100);
  return count;
}

}  // namespace morvane::core::json
