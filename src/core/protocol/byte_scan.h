// Block-wise conversion of byte strings written in the compact form the
// encoder produces ("12,0,255,..."): the bulk of every shard on the wire.
// Internal to the JSON reader, which keeps the exact element-by-element path
// for everything else (whitespace, leading zeros, out-of-range values,
// errors, the closing bracket).
#pragma once

#include <cstddef>
#include <cstdint>

namespace morvane::core::json {

// Which converter the reader uses for compact runs. Auto picks the widest one
// the processor has; the others exist so tests can compare them.
enum class ByteScan {
  Auto,
  Scalar,    // element by element only
  Portable,  // 64-character blocks located by a comma mask
  Ssse3,     // 16 characters per step
  Avx2,      // 32 characters per step
  Avx512,    // 64 characters per step (with byte compress); the only
             // choice under which the writer works block-wise too
};

// Overrides the converter (Auto restores the processor's choice). For tests:
// not meant to change while another thread decodes.
void set_byte_scan(ByteScan scan);
ByteScan byte_scan();
bool byte_scan_supported(ByteScan scan);

// Converts whole compact elements starting at `p`, which must be the first
// character of an element whose preceding character is not a digit, with the
// three characters before `p` readable. Each element is one to three digits
// without a leading zero, at most 255, followed by a comma; conversion stops
// before the first element that is not of that form or not yet followed by its
// comma. Writes at most `room` bytes to `out` (and may scribble up to 32 bytes
// past what it reports while room allows) and returns how many it wrote; `p`
// moves past the last comma converted.
size_t scan_compact_bytes(const uint8_t*& p, const uint8_t* end, uint8_t* out, size_t room);

// Commas before the first ']' in [p, end), or -1 when there is no ']'.
long count_commas_before_close(const uint8_t* p, const uint8_t* end);

// For the encoder: writes the texts "v," of the leading values of
// [src, src + n) block-wise under ByteScan::Avx512 and returns how many it
// wrote (0 under any other choice); `out` moves past them. At least the last
// 16 values are always left to the caller, and nothing is written past the
// room the whole array's text takes.
size_t print_compact_bytes(const uint8_t* src, size_t n, uint8_t*& out);

// For the encoder's sizing: the number of values in [p, p + n) that are at
// least 10 plus the number that are at least 100 (the digits beyond the
// first that their decimal text takes).
size_t count_at_least_10_and_100(const uint8_t* p, size_t n);

}  // namespace morvane::core::json
