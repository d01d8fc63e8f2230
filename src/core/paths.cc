/*
 * Decodes UTF-8 in one forward pass to judge it, and shortens an id to a two-character directory
 * name.
 */
#include "core/paths.h"

#include <cstdint>

namespace morvane::core {

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
    else return false;
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The lead byte tests already rule out two-byte overlong forms. Here E0 80 80 decodes to 0 and
    // fails as overlong, and ED A0 80 decodes to D800, a surrogate.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += len;
  }
  return true;
}

// The result can point into the caller's id, so it must not outlive those bytes.
std::string_view id_dir_name(std::string_view id) {
  return id.size() >= 2 ? id.substr(0, 2) : std::string_view("00");
}

}  // namespace morvane::core
