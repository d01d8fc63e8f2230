/*
 * Turns query strings into record fields and builds them from pairs. Reading splits the raw text
 * into pairs, decodes each side, then matches keys against the slots, whose targets are written in
 * place. Building encodes both sides, so separators inside a key or value survive the round trip.
 */
#include "core/api/query.h"

#include "core/bytes.h"
#include "core/paths.h"

namespace morvane::core::api {

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both digits must lie inside the text: "%41" becomes "A", while a trailing "%4" is copied as
    // it stands.
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Skips the digits and bypasses the plus rule below, so "%2B" yields a literal '+', not a
        // space.
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

namespace {

std::string encode_except(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that bytes from 0x80 up give a table index of 0 to 15 after the shift.
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~' || (keep_slash && c == '/');
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string percent_encode(std::string_view text) { return encode_except(text, false); }

std::string percent_encode_path(std::string_view path) { return encode_except(path, true); }

std::vector<std::pair<std::string, std::string>> parse_query_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    // Decoding comes after splitting: "a%26b=1" stays one pair with the key "a&b".
    out.emplace_back(percent_decode(key, true), percent_decode(value, true));
  }
  return out;
}

std::string build_query(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    // Even an empty pair appends '=', so non-empty output means a pair came before.
    if (!out.empty()) out.push_back('&');
    out += percent_encode(k);
    out.push_back('=');
    out += percent_encode(v);
  }
  return out;
}

void read_query_fields(std::string_view query, std::vector<FieldSlot>& slots) {
  std::vector<bool> seen(slots.size(), false);
  for (auto& [key, value] : parse_query_pairs(query)) {
    for (size_t i = 0; i < slots.size(); ++i) {
      if (slots[i].name != key) continue;
      if (seen[i]) throw RecordError::data("duplicate field `" + key + "`");
      seen[i] = true;
      // Checked before the move, while the value still holds its text.
      if (!is_valid_utf8(value)) throw RecordError::data("invalid UTF-8 in field `" + key + "`");
      if (slots[i].kind == FieldKind::String) {
        *static_cast<std::string*>(slots[i].target) = std::move(value);
      } else if (slots[i].kind == FieldKind::OptString) {
        *static_cast<std::optional<std::string>*>(slots[i].target) = std::move(value);
      } else {
        throw RecordError::data("unsupported query field `" + key + "`");
      }
      break;
    }
  }
  // Presence counts, not content: "path=" satisfies a required field with an empty string. An
  // absent optional field keeps its default.
  for (size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].required && !seen[i]) {
      throw RecordError::data("missing field `" + std::string(slots[i].name) + "`");
    }
  }
}

}  // namespace morvane::core::api
