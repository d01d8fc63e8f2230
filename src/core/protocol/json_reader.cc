/*
 * Moves a cursor through one input buffer, checking JSON grammar as it goes and throwing
 * DecodeError at the first syntax fault. Containers follow a fixed order: enter() takes the
 * bracket, next_element() or next_member() runs before each value and handles the commas, and
 * leave() takes the closing bracket. Strings and number literals come back as views into the input
 * or a scratch buffer, which must outlive them. Byte arrays have a fast path that falls back to
 * the general one. The rest turns values into short error text or JSON output, where each length
 * function must agree exactly with its writer, since writers do not check bounds.
 */
#include "core/protocol/json_reader.h"

#include <locale.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/bytes.h"
#include "core/protocol/byte_scan.h"
#include "core/protocol/codec.h"

namespace morvane::core::json {

namespace {

// Takes an int so that the -1 which peek_ws() gives at the end of input is simply not a digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Appends the UTF-8 form of cp, six payload bits per continuation byte: U+20AC becomes E2 82 AC.
// The caller must already have excluded surrogates and values above U+10FFFF, because nothing is
// checked here.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const uint8_t* p, const uint8_t* end) {
  while (p < end) {
    const uint8_t c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t n;
    uint32_t cp;
    // 0xC0 and 0xC1 could only start overlong forms of ASCII and 0x80 to 0xBF are continuation
    // bytes, so two-byte sequences begin at 0xC2 and need no minimum check below.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The sequence needs n + 1 bytes, so having n or fewer left means it is cut off. Testing this
    // first keeps the loop below inside the input.
    if (static_cast<size_t>(end - p) <= n) return false;
    for (size_t k = 1; k <= n; ++k) {
      if ((p[k] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (p[k] & 0x3F);
    }
    // The lead byte alone cannot rule these out: E0 9F BF decodes to 0x7FF, which fits in two
    // bytes, and F4 90 80 80 decodes to 0x110000, just past the last code point.
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    p += n + 1;
  }
  return true;
}

// Bytes that end the plain run of a string.
struct StringStops {
  bool stop[256] = {};
  constexpr StringStops() {
    for (int c = 0; c < 0x20; ++c) stop[c] = true;
    stop[static_cast<int>('"')] = true;
    stop[static_cast<int>('\\')] = true;
  }
};
constexpr StringStops kStops{};

// Converts a literal whose syntax number() has already checked. The locale is created on the first
// call and shared by later ones.
double parse_double(std::string_view text) {
  // The literal is plain JSON; a C locale keeps the decimal point a dot.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  // strtod_l needs a terminating NUL, which a view into the input does not have.
  std::string copy(text);
  return strtod_l(copy.c_str(), nullptr, c_locale);
}

}  // namespace

// Counts lines from 1 and columns in bytes, not characters, since the last newline. It rescans the
// input from the start, a cost paid only when an error is raised.
void Reader::position_of(size_t index, size_t& line, size_t& column) const {
  line = 1;
  column = 0;
  for (const uint8_t* q = begin_; q != begin_ + index; ++q) {
    if (*q == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
}

// The position covers just the consumed bytes, so a caller that wants the offending byte counted
// steps past it before calling.
void Reader::fail(std::string message) const {
  size_t line, column;
  position_of(static_cast<size_t>(p_ - begin_), line, column);
  throw DecodeError(std::move(message), line, column);
}

// Counts the next byte as if consumed: for "[1 2]" the missing comma is reported at column 4,
// where the 2 stands. At the end of input there is no such byte and the index stays put.
void Reader::fail_peek(std::string message) const {
  size_t index = static_cast<size_t>(p_ - begin_);
  if (p_ != end_) ++index;
  size_t line, column;
  position_of(index, line, column);
  throw DecodeError(std::move(message), line, column);
}

// The caller sets `first` to true before the first call and leaves it alone afterwards. While it
// is true no comma is expected; later calls demand one and consume it.
bool Reader::next_element(bool& first) {
  int c = peek_ws();
  if (c == ']') return false;
  if (first) {
    first = false;
    if (c < 0) fail_peek("EOF while parsing a list");
    return true;
  }
  if (c == ',') {
    ++p_;
    c = peek_ws();
  } else if (c < 0) {
    fail_peek("EOF while parsing a list");
  } else {
    fail_peek("expected `,` or `]`");
  }
  // A bracket before any comma has already returned false above, so one seen here follows a comma,
  // as in "[1,]".
  if (c == ']') fail_peek("trailing comma");
  if (c < 0) fail_peek("EOF while parsing a value");
  return true;
}

// Works like next_element() with '}' as the end. The key may point into `scratch`, so it is valid
// only until that buffer is used again.
bool Reader::next_key(bool& first, std::string& scratch, std::string_view& key) {
  int c = peek_ws();
  if (c == '}') return false;
  if (first) {
    first = false;
    if (c < 0) fail_peek("EOF while parsing an object");
  } else if (c == ',') {
    ++p_;
    c = peek_ws();
    if (c == '}') fail_peek("trailing comma");
    if (c < 0) fail_peek("EOF while parsing a value");
  } else if (c < 0) {
    fail_peek("EOF while parsing an object");
  } else {
    fail_peek("expected `,` or `}`");
  }
  if (c != '"') fail_peek("key must be a string");
  key = string(scratch);
  return true;
}

void Reader::colon() {
  const int c = peek_ws();
  if (c == ':') {
    ++p_;
    return;
  }
  if (c < 0) fail_peek("EOF while parsing an object");
  fail_peek("expected `:`");
}

bool Reader::next_member(bool& first, std::string& scratch, std::string_view& key) {
  if (!next_key(first, scratch, key)) return false;
  colon();
  return true;
}

// The cursor must be at the opening quote. Plain runs are skipped in place and copied to `scratch`
// only once an escape turns up, so a string without escapes costs no copy. A view into `scratch`
// lasts until its next use.
std::string_view Reader::string(std::string& scratch) {
  ++p_;  // opening quote
  const uint8_t* run = p_;
  const uint8_t* const start = p_;
  bool escaped = false;
  // Collects the bits of all plain bytes. If the top bit stays clear the text is ASCII and the
  // UTF-8 check at the end can be skipped.
  uint8_t high = 0;
  for (;;) {
    while (p_ != end_ && !kStops.stop[*p_]) high |= *p_++;
    if (p_ == end_) fail("EOF while parsing a string");
    const uint8_t c = *p_;
    if (c == '"') break;
    if (c < 0x20) {
      // Consumed first so that the reported position includes the control character.
      ++p_;
      fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    // A backslash: move the plain run so far into the scratch buffer.
    if (!escaped) {
      scratch.clear();
      escaped = true;
    }
    scratch.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p_ - run));
    ++p_;
    if (p_ == end_) fail("EOF while parsing a string");
    const uint8_t e = *p_++;
    switch (e) {
      case '"': scratch.push_back('"'); break;
      case '\\': scratch.push_back('\\'); break;
      case '/': scratch.push_back('/'); break;
      case 'b': scratch.push_back('\b'); break;
      case 'f': scratch.push_back('\f'); break;
      case 'n': scratch.push_back('\n'); break;
      case 'r': scratch.push_back('\r'); break;
      case 't': scratch.push_back('\t'); break;
      case 'u': {
        auto hex4 = [&]() -> uint32_t {
          if (end_ - p_ < 4) {
            // Moves to the end so that the error is placed where the input runs out, not at the
            // start of the incomplete escape.
            p_ = end_;
            fail("EOF while parsing a string");
          }
          uint32_t v = 0;
          bool ok = true;
          for (int k = 0; k < 4; ++k) {
            const int d = hex_value(static_cast<char>(p_[k]));
            if (d < 0) ok = false;
            v = v << 4 | static_cast<uint32_t>(d < 0 ? 0 : d);
          }
          // The four digits are consumed before the check, so a bad digit is reported at the end
          // of the escape.
          p_ += 4;
          if (!ok) fail("invalid escape");
          return v;
        };
        uint32_t cp = hex4();
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          for (const char want : {'\\', 'u'}) {
            if (p_ == end_) fail("EOF while parsing a string");
            if (*p_++ != static_cast<uint8_t>(want)) fail("unexpected end of hex escape");
          }
          const uint32_t low = hex4();
          if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(scratch, cp);
        break;
      }
      default:
        fail("invalid escape");
    }
    // The next plain run starts after the escape, whose decoded form is already in `scratch`.
    run = p_;
  }
  const uint8_t* const stop = p_;
  ++p_;  // closing quote
  // Checks the raw input, escapes included. That is sound because every accepted escape is pure
  // ASCII, and appended code points are valid by construction.
  if ((high & 0x80) && !valid_utf8(start, stop)) fail("invalid unicode code point");
  if (!escaped) return {reinterpret_cast<const char*>(start), static_cast<size_t>(stop - start)};
  scratch.append(reinterpret_cast<const char*>(run), static_cast<size_t>(stop - run));
  return scratch;
}

// The cursor must be on a byte, normally '-' or a digit. The integer value is built while scanning
// and the kind is chosen at the end; `text` stays a view into the input.
Number Reader::number() {
  const uint8_t* const start = p_;
  const bool negative = *p_ == '-';
  if (negative) ++p_;
  if (p_ == end_) fail("EOF while parsing a value");
  const uint8_t first = *p_++;
  uint64_t value = 0;
  bool overflow = false;
  if (first == '0') {
    // JSON forbids leading zeros, so "01" fails while "0" and "0.5" pass.
    if (p_ != end_ && is_digit(*p_)) fail_peek("invalid number");
  } else if (first >= '1' && first <= '9') {
    value = first - '0';
    while (p_ != end_ && is_digit(*p_)) {
      const uint64_t d = *p_++ - '0';
      // Tests before multiplying whether value * 10 + d would exceed UINT64_MAX. With value
      // 1844674407370955161, a final 5 just fits and a 6 overflows. The flag stays set, so the
      // wrapped value is never used.
      if (value > (UINT64_MAX - d) / 10) overflow = true;
      value = value * 10 + d;
    }
  } else {
    fail("invalid number");
  }
  bool is_float = false;
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_) fail_peek("EOF while parsing a value");
    if (!is_digit(*p_)) fail_peek("invalid number");
    while (p_ != end_ && is_digit(*p_)) ++p_;
    is_float = true;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) fail("EOF while parsing a value");
    if (!is_digit(*p_++)) fail("invalid number");
    while (p_ != end_ && is_digit(*p_)) ++p_;
    is_float = true;
  }
  Number n;
  n.text = {reinterpret_cast<const char*>(start), static_cast<size_t>(p_ - start)};
  if (is_float) {
    n.kind = Number::Kind::Float;
    n.f = parse_double(n.text);
    // A literal such as 1e400 converts to infinity, which JSON cannot express, so it is refused;
    // one too small to represent is accepted.
    if (std::isinf(n.f)) fail("number out of range");
  } else if (overflow) {
    n.kind = Number::Kind::BigInteger;
  } else if (!negative || value == 0) {
    n.kind = Number::Kind::Unsigned;
    n.u = value;
  } else if (value <= static_cast<uint64_t>(INT64_MAX) + 1) {
    n.kind = Number::Kind::Negative;
    n.i = static_cast<int64_t>(0 - value);
  } else {
    n.kind = Number::Kind::BigInteger;
  }
  return n;
}

// The caller has already matched the first letter, so only `rest` is compared. What follows the
// word is left for the next read to judge.
void Reader::literal(std::string_view rest) {
  ++p_;
  for (const char want : rest) {
    if (p_ == end_) fail("EOF while parsing a value");
    if (*p_++ != static_cast<uint8_t>(want)) fail("expected ident");
  }
}

// Recurses once per nesting level, and enter() stops it beyond kMaxDepth. Each level has its own
// scratch buffer for strings and keys.
void Reader::skip_value() {
  std::string scratch;
  const int c = peek_ws();
  switch (c) {
    case -1:
      fail_peek("EOF while parsing a value");
    case '"':
      string(scratch);
      return;
    case 't':
      literal("rue");
      return;
    case 'f':
      literal("alse");
      return;
    case 'n':
      literal("ull");
      return;
    case '[': {
      enter();
      bool first = true;
      while (next_element(first)) skip_value();
      leave();
      return;
    }
    case '{': {
      enter();
      bool first = true;
      std::string_view key;
      while (next_member(first, scratch, key)) skip_value();
      leave();
      return;
    }
    default:
      if (c == '-' || is_digit(c)) {
        number();
        return;
      }
      fail_peek("expected value");
  }
}

// Scalars are parsed in full, so a malformed one throws its own syntax error instead of being
// described.
std::string Reader::describe() {
  std::string scratch;
  const int c = peek_ws();
  switch (c) {
    case -1:
      fail_peek("EOF while parsing a value");
    case '"':
      return "string " + debug_string(string(scratch));
    case 't':
      literal("rue");
      return "boolean `true`";
    case 'f':
      literal("alse");
      return "boolean `false`";
    case 'n':
      literal("ull");
      return "null";
    case '[':
      return "sequence";
    case '{':
      return "map";
    default:
      if (c == '-' || is_digit(c)) return describe_number(number());
      fail_peek("expected value");
  }
}

namespace {

// Decimal value of the one to three digits at p, computed without branching
// on their count (the counts of random bytes defeat branch prediction). The
// caller guarantees four readable bytes.
struct ByteDigits {
  unsigned value;
  unsigned length;
};

// A non-digit wraps to a large unsigned number and fails the <= 9 test, which zeroes its term. For
// "255," the sum is 2 + 23 + 230 = 255. `three` depends on `two`, so in "7,5," the 5 is not
// counted. The first byte is not checked here; the caller does that.
inline ByteDigits byte_digits(const uint8_t* p) {
  const unsigned a = static_cast<unsigned>(p[0]) - '0';
  const unsigned b = static_cast<unsigned>(p[1]) - '0';
  const unsigned c = static_cast<unsigned>(p[2]) - '0';
  const unsigned two = b <= 9;
  const unsigned three = two & static_cast<unsigned>(c <= 9);
  const unsigned value = a + two * (9 * a + b) + three * (90 * a + 9 * b + c);
  return {value, 1 + two + three};
}

}  // namespace

// Starts with `first` false because an element has already been read, so a comma or the closing
// bracket must come next. An array or object that bytes() left unread has to be skipped before
// this call.
void Reader::skip_rest_of_array() {
  bool first = false;
  while (next_element(first)) skip_value();
  leave();
}

// Returns a type error instead of throwing, with `out` cut to the bytes read so far. The array
// then still counts in depth_ until skip_rest_of_array() closes it. Syntax errors throw as
// elsewhere.
std::optional<Reader::ElementError> Reader::bytes(Bytes& out) {
  enter();
  // The commas before the first ']' bound the element count of a well-formed
  // array without trusting any claim; more (only in malformed text) grow the
  // buffer as they come. The bytes are written through a raw pointer and the
  // vector cut to size last.
  const long commas = count_commas_before_close(p_, end_);
  // n commas separate n + 1 elements. A negative count gives no room at all, which keeps the fast
  // loops idle until the general path has grown the buffer.
  size_t capacity = commas < 0 ? 0 : static_cast<size_t>(commas) + 1;
  out.resize(capacity);
  uint8_t* base = out.data();
  size_t n = 0;
  auto finish = [&]() -> std::optional<ElementError> {
    out.resize(n);
    return std::nullopt;
  };
  auto fail_element = [&](ElementError e) -> std::optional<ElementError> {
    out.resize(n);
    return e;
  };

  bool first = true;
  if (!next_element(first)) {
    leave();
    return finish();
  }
  for (;;) {
    // Compact form "d,", "dd," or "ddd," (or the closing bracket instead of
    // the comma).
    {
      // Locals, so that the byte stores cannot be taken to alias the cursor.
      const uint8_t* p = p_;
      const uint8_t* const start = p;
      uint8_t* const w = base;
      size_t k = n;
      bool closed = false;
      // Runs of the compact form go block-wise; the loop below takes what
      // they leave (the last element, or one that is not compact).
      if (p - begin_ >= 3 && k < capacity) k += scan_compact_bytes(p, end_, w + k, capacity - k);
      // Up to this point p[0] to p[3] are readable, enough for three digits and their terminator.
      const uint8_t* const stop = end_ - 4;
      while (p <= stop && k < capacity) {
        const ByteDigits d = byte_digits(p);
        const uint8_t term = p[d.length];
        // Joined with & so that all conditions are computed and a single branch remains. "007" and
        // "256" fail here with p still at their first digit, and the general path reports them.
        const bool ok = (static_cast<unsigned>(*p - '0') <= 9) & (d.value <= 255) &
                        !((*p == '0') & (d.length > 1)) & ((term == ',') | (term == ']'));
        if (!ok) break;
        w[k++] = static_cast<uint8_t>(d.value);
        p += d.length + 1;
        if (term == ']') {
          closed = true;
          break;
        }
      }
      n = k;
      p_ = p;
      if (closed) {
        // The closing bracket is already consumed, so leave() would step over one byte too many.
        --depth_;
        return finish();
      }
      // next_element() has to see the comma itself: it then skips the space in "[1, 2]" and
      // reports the trailing comma in "[1,]". When a digit follows, the comma is already dealt
      // with and the general path can read the element at once.
      if (p_ != start && (p_ == end_ || static_cast<unsigned>(*p_ - '0') > 9)) {
        // Stopped after a comma before something that is not a compact
        // element: back up to the comma for the general path.
        --p_;
        goto separator;
      }
    }
    {
      // General path for one element.
      const int c = peek_ws();
      if (c == '-' || is_digit(c)) {
        const Number num = number();
        // Any fraction or exponent makes a Float, so even 1.0 and 1e2 are refused as bytes.
        if (num.kind == Number::Kind::Float)
          return fail_element({"invalid type: " + describe_number(num) + ", expected u8"});
        if (num.kind != Number::Kind::Unsigned || num.u > 255)
          return fail_element({"invalid value: integer `" + integer_text(num) + "`, expected u8"});
        if (n == capacity) {
          capacity = capacity * 2 + 16;
          out.resize(capacity);
          // Resizing may move the storage, so the old pointer must not be used again; the fast
          // path takes its copy of `base` anew on each round.
          base = out.data();
        }
        base[n++] = static_cast<uint8_t>(num.u);
      } else {
        // Noted so that the caller knows whether describe() consumed the element or left an array
        // or object in place.
        const bool container = c == '[' || c == '{';
        return fail_element({"invalid type: " + describe() + ", expected u8", container});
      }
    }
  separator:
    if (!next_element(first)) {
      leave();
      return finish();
    }
  }
}

// Whitespace after the value is allowed; any other byte is an error.
void Reader::expect_end() {
  if (peek_ws() >= 0) fail_peek("trailing characters");
}

namespace {

// The first kMaxQuoted bytes of s, not splitting a UTF-8 sequence, and
// whether anything was cut.
std::pair<std::string_view, bool> clip(std::string_view s) {
  // Backs up while the first dropped byte is a continuation byte: for a three-byte character at 63
  // to 65, the cut moves from 64 to 63 and the whole character goes.
  if (s.size() <= kMaxQuoted) return {s, false};
  size_t n = kMaxQuoted;
  while (n > 0 && (static_cast<uint8_t>(s[n]) & 0xC0) == 0x80) --n;
  return {s.substr(0, n), true};
}

std::string clipped(std::string_view s) {
  auto [head, cut] = clip(s);
  std::string out(head);
  if (cut) out += "...";
  return out;
}

}  // namespace

std::string escape_quoted(std::string_view text) {
  auto [s, cut] = clip(text);
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  auto escape_code = [&](uint32_t cp) {
    out += "\\u{";
    std::string digits;
    do {
      digits.insert(digits.begin(), kHex[cp & 0xF]);
      cp >>= 4;
    } while (cp != 0);
    out += digits;
    out += '}';
  };
  for (size_t i = 0; i < s.size(); ++i) {
    const uint8_t c = static_cast<uint8_t>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      escape_code(c);
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<uint8_t>(s[i + 1]) < 0xA0) {
      // C1 control characters (U+0080 to U+009F).
      escape_code((static_cast<uint8_t>(s[i + 1]) & 0x3F) | 0x80);
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  if (cut) out += "...";
  return out;
}

std::string debug_string(std::string_view s) {
  // Appended piece by piece: `"\"" + text` trips a false -Wrestrict in GCC 12.
  const std::string inner = escape_quoted(s);
  std::string out;
  out.reserve(inner.size() + 2);
  out += '"';
  out += inner;
  out += '"';
  return out;
}

// A BigInteger has no numeric value, so its literal is quoted, which requires the input buffer to
// be still alive.
std::string integer_text(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned: return std::to_string(n.u);
    case Number::Kind::Negative: return std::to_string(n.i);
    default: return clipped(n.text);
  }
}

std::string describe_number(const Number& n) {
  if (n.kind != Number::Kind::Float) return "integer `" + integer_text(n) + "`";
  // Shortest text that reads back to the same double, never in exponent form.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, n.f, std::chars_format::fixed);
  std::string text(buf, r.ptr);
  // Keeps a whole value recognizable as a float: 1e2 prints as 100.0.
  if (text.find('.') == std::string::npos) text += ".0";
  return "floating point `" + clipped(text) + "`";
}

// ---- writers ----

namespace {

// Per byte value: its decimal digits followed by a comma, padded to four
// bytes so that one fixed-size copy writes any of them, and how many count.
struct ByteTable {
  uint8_t text[256][4] = {};
  uint8_t length[256] = {};
  constexpr ByteTable() {
    for (unsigned v = 0; v < 256; ++v) {
      unsigned n = 0;
      // 7 is stored as "7," with length 2 and 255 as "255," with length 4, so the comma always
      // fits.
      if (v >= 100) text[v][n++] = static_cast<uint8_t>('0' + v / 100);
      if (v >= 10) text[v][n++] = static_cast<uint8_t>('0' + v / 10 % 10);
      text[v][n++] = static_cast<uint8_t>('0' + v % 10);
      text[v][n++] = ',';
      length[v] = static_cast<uint8_t>(n);
    }
  }
};
constexpr ByteTable kByteTable{};

struct EscapeTable {
  // 0: plain; 1: two-character escape in `second`; 2: \u00XX.
  uint8_t kind[256] = {};
  char second[256] = {};
  constexpr EscapeTable() {
    for (int c = 0; c < 0x20; ++c) kind[c] = 2;
    const char pairs[][2] = {{'"', '"'}, {'\\', '\\'}, {'\b', 'b'}, {'\t', 't'},
                             {'\n', 'n'}, {'\f', 'f'}, {'\r', 'r'}};
    // Runs after the loop above so that \n, \t and the like change from the six-character form to
    // the short one. Bytes from 0x7F up stay plain.
    for (const auto& p : pairs) {
      kind[static_cast<uint8_t>(p[0])] = 1;
      second[static_cast<uint8_t>(p[0])] = p[1];
    }
  }
};
constexpr EscapeTable kEscapes{};

}  // namespace

size_t string_length(std::string_view s) {
  size_t n = s.size() + 2;
  for (const char ch : s) {
    const uint8_t kind = kEscapes.kind[static_cast<uint8_t>(ch)];
    n += kind == 0 ? 0 : kind == 1 ? 1 : 5;
  }
  return n;
}

// Needs string_length(s) bytes of room. Plain runs are copied whole and only escaped bytes are
// written singly. The text is not checked for valid UTF-8.
uint8_t* write_string(uint8_t* out, std::string_view s) {
  *out++ = '"';
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const uint8_t c = static_cast<uint8_t>(s[i]);
    const uint8_t kind = kEscapes.kind[c];
    if (kind == 0) continue;
    out = write_raw(out, s.substr(run, i - run));
    run = i + 1;
    if (kind == 1) {
      *out++ = '\\';
      *out++ = static_cast<uint8_t>(kEscapes.second[c]);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out = write_raw(out, {esc, 6});
    }
  }
  out = write_raw(out, s.substr(run));
  *out++ = '"';
  return out;
}

size_t u64_length(uint64_t v) {
  size_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

size_t i64_length(int64_t v) {
  // Negating as unsigned also works for INT64_MIN, whose magnitude does not fit an int64_t: 19
  // digits and the sign make 20.
  return v < 0 ? 1 + u64_length(0 - static_cast<uint64_t>(v)) : u64_length(static_cast<uint64_t>(v));
}

// The longest value, UINT64_MAX, has 20 digits, so the conversion cannot run out of range. No
// terminator is written.
uint8_t* write_u64(uint8_t* out, uint64_t v) {
  char* const p = reinterpret_cast<char*>(out);
  return out + (std::to_chars(p, p + 20, v).ptr - p);
}

uint8_t* write_i64(uint8_t* out, int64_t v) {
  char* const p = reinterpret_cast<char*>(out);
  return out + (std::to_chars(p, p + 20, v).ptr - p);
}

size_t bytes_length(ByteView bytes) {
  if (bytes.empty()) return 2;
  // Each value takes one digit, one more from 10 and another from 100, and
  // a comma; the brackets take the place of the last comma and one more.
  return 2 * bytes.size() + 1 + count_at_least_10_and_100(bytes.data(), bytes.size());
}

uint8_t* write_bytes(uint8_t* out, ByteView bytes) {
  *out++ = '[';
  const size_t n = bytes.size();
  if (n > 0) {
    // Block-wise as far as the processor allows, then every table entry is
    // copied whole; its unused tail is overwritten by the next value, and
    // the last value, written exactly, keeps the copies inside the array's
    // text.
    const uint8_t* const src = bytes.data();
    // The loop ends only on meeting the last value, so print_compact_bytes() must leave at least
    // that one unprinted.
    for (const uint8_t* p = src + print_compact_bytes(src, n, out); p != src + n - 1; ++p) {
      // One load of the value: a store through `out` could alias it.
      const uint8_t b = *p;
      // Copies four bytes even for "7,", which uses two. The other two still fall inside the
      // array's text, because at least one digit and the closing bracket follow.
      std::memcpy(out, kByteTable.text[b], 4);
      out += kByteTable.length[b];
    }
    const uint8_t last = src[n - 1];
    // Leaves out the comma stored with the digits.
    const size_t digits = kByteTable.length[last] - 1u;
    std::memcpy(out, kByteTable.text[last], digits);
    out += digits;
  }
  *out++ = ']';
  return out;
}

}  // namespace morvane::core::json
