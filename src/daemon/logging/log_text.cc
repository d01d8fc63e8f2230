/*
 * Turns byte counts and arbitrary text into forms fit for one log line.
 */
#include "daemon/logging/log_text.h"

#include <fmt/format.h>

namespace morvane::daemon {

// Units step by 1024, and rounding comes after the unit is chosen, so 1048575 reads 1024.0 KB.
std::string format_bytes(uint64_t n) {
  const double d = static_cast<double>(n);
  if (n < 1024) return fmt::format("{} B", n);
  if (n < 1048576) return fmt::format("{:.1f} KB", d / 1024.0);
  if (n < 1073741824) return fmt::format("{:.1f} MB", d / 1048576.0);
  return fmt::format("{:.1f} GB", d / 1073741824.0);
}

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  // Read as unsigned so that bytes from 0x80 up, as in UTF-8 text, pass the control test
  // unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace morvane::daemon
