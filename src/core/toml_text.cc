/*
 * Builds TOML text in memory: one routine quotes a value byte by byte, the other copies a text
 * line by line and swaps in a ready-made line where a key matches.
 */
#include "core/toml_text.h"

#include <fmt/format.h>

namespace morvane::core {

std::string toml_basic_string(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (const char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the c < 0x20 test, so
    // UTF-8 text would be escaped.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{:04X}", c);
        else out += ch;
    }
  }
  out += '"';
  return out;
}

std::string replace_toml_key_lines(std::string_view text, std::string_view key,
                                   std::string_view line) {
  std::string out;
  out.reserve(text.size() + line.size());
  const bool final_newline = !text.empty() && text.back() == '\n';
  std::string_view rest = text;
  // Without this a final line feed would yield an extra empty line. For "\n" the loop runs once on
  // empty text, and the line feed is added back at the end.
  if (final_newline) rest.remove_suffix(1);
  for (bool first = true;; first = false) {
    const size_t nl = rest.find('\n');
    std::string_view current = rest.substr(0, nl);
    if (!current.empty() && current.back() == '\r') current.remove_suffix(1);
    if (!first) out += '\n';
    const size_t start = current.find_first_not_of(" \t");
    const bool sets_key = start != std::string_view::npos && current.substr(start).starts_with(key);
    out += sets_key ? line : current;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (final_newline) out += '\n';
  return out;
}

}  // namespace morvane::core
