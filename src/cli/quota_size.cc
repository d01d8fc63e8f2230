#include "cli/quota_size.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "cli/helpers.h"
#include "cli/i18n/i18n.h"
#include "core/api/quota_limits.h"
#include "core/error.h"
#include "core/size_text.h"

namespace morvane::cli {
namespace {

constexpr uint64_t kMax = core::api::kMaxQuotaBytes;

// Decodes the UTF-8 character at `i`; `len` gets its length (1 for a stray byte).
char32_t code_point_at(std::string_view s, size_t i, size_t& len) {
  const auto c = static_cast<unsigned char>(s[i]);
  len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (len == 1 || i + len > s.size()) {
    len = 1;
    return c;
  }
  char32_t cp = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

// Letters end the number part. Beyond ASCII, the Latin-1 letters and every
// character outside the punctuation and symbol blocks count as letters.
bool is_alphabetic(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  if (c < 0x100) return c == 0xAA || c == 0xB5 || c == 0xBA || (c >= 0xC0 && c != 0xD7 && c != 0xF7);
  if (c >= 0x2000 && c <= 0x2BFF) return false;
  if (c >= 0x3000 && c <= 0x303F) return false;
  if (c >= 0xFF00 && c <= 0xFF20) return false;
  return true;
}

// A decimal number: an optional sign, digits and an optional fraction
// ("10", "1.5", ".5", "5."); nothing else, no blanks, no exponent.
std::optional<double> read_decimal(std::string_view text) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  size_t digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  }
  if (digits == 0 || i != text.size()) return std::nullopt;
  // strtod of the checked text: the C locale's decimal point is the '.'.
  const std::string copy(text);
  return std::strtod(copy.c_str(), nullptr);
}

std::optional<uint64_t> unit_multiplier(std::string_view unit) {
  if (unit.empty()) return uint64_t{1} << 30;
  static constexpr std::pair<char, int> kUnits[] = {
      {'K', 10}, {'M', 20}, {'G', 30}, {'T', 40}, {'P', 50}};
  for (const auto& [letter, shift] : kUnits) {
    if (unit[0] != letter) continue;
    const std::string_view rest = unit.substr(1);
    if (rest.empty() || rest == "I" || rest == "IB") return uint64_t{1} << shift;
  }
  return std::nullopt;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

std::string format_quota_size(uint64_t bytes) { return core::format_byte_size(bytes); }

uint64_t parse_size(std::string_view text, uint64_t current) {
  text = trim_whitespace(text);
  const std::string typed(text);
  if (text.empty()) throw core::Error(i18n::translate("quota_size_empty"));
  char sign = 0;
  if (text.front() == '+' || text.front() == '-') {
    sign = text.front();
    text.remove_prefix(1);
  }
  size_t split = 0;
  while (split < text.size()) {
    size_t len = 1;
    if (is_alphabetic(code_point_at(text, split, len))) break;
    split += len;
  }
  const std::string_view number_part = text.substr(0, split);
  const std::string unit = ascii_upper(trim_whitespace(text.substr(split)));

  const auto number = read_decimal(number_part);
  // The size as typed: its number part alone may be empty ("abc").
  if (!number) throw core::Error(i18n::translate("quota_size_invalid_number", {typed}));
  if (*number < 0) throw core::Error(i18n::translate("quota_size_negative"));
  const auto multiplier = unit_multiplier(unit);
  if (!multiplier)
    throw core::Error(i18n::translate("quota_size_unknown_unit", {unit}));

  // Truncated toward zero. A size the node cannot record is refused, never
  // cut down to one it can: the owner would get another quota than asked.
  const auto too_large = [&] {
    return core::Error(i18n::translate("quota_size_too_large", {typed, format_quota_size(kMax)}));
  };
  const double product = *number * static_cast<double>(*multiplier);
  if (!(product < 9223372036854775808.0)) throw too_large();  // 2^63
  const uint64_t amount = static_cast<uint64_t>(product);
  if (sign == '+') {
    if (amount > kMax - std::min(current, kMax)) throw too_large();
    return current + amount;
  }
  if (sign == '-') return amount > current ? 0 : current - amount;
  return amount;
}

}  // namespace morvane::cli
