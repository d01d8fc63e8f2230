/*
 * Hex conversion, memory wiping and random bytes, on which the header's fixed-size templates are
 * built.
 */
#include "core/bytes.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

namespace morvane::core {

std::string to_hex(ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // High four bits first: 0xa7 becomes 'a' then '7'.
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0f];
  }
  return out;
}

std::optional<Bytes> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    // Tested before the digits are combined, since the -1 for a non-hex character would otherwise
    // be merged into the byte.
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

void secure_zero(void* p, size_t n) {
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

void random_fill(uint8_t* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    // May return fewer bytes than asked, so the loop resumes at done; a call interrupted by a
    // signal is simply repeated.
    const ssize_t got = getrandom(out + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Fall back to OpenSSL's generator, which seeds from the same source.
      if (RAND_bytes(out + done, static_cast<int>(n - done)) != 1)
        throw std::runtime_error("random source unavailable");
      return;
    }
    done += static_cast<size_t>(got);
  }
}

}  // namespace morvane::core
