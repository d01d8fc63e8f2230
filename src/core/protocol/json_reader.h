// Streaming JSON reader for the peer protocol: no document tree, bounded
// nesting, and error texts with line and column. Internal to the codec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/protocol/messages.h"

namespace morvane::core::json {

inline constexpr int kMaxDepth = 127;

// One JSON number as read, before any conversion.
struct Number {
  enum class Kind { Unsigned, Negative, BigInteger, Float };
  Kind kind = Kind::Unsigned;
  uint64_t u = 0;        // Unsigned
  int64_t i = 0;         // Negative
  double f = 0;          // Float
  std::string_view text;  // the literal
};

// Low-level reader over one input. Syntax errors throw DecodeError at once.
class Reader {
 public:
  explicit Reader(ByteView in) : begin_(in.data()), p_(in.data()), end_(in.data() + in.size()) {}

  // Skips whitespace; the next byte, or -1 at the end.
  int peek_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
    return p_ != end_ ? *p_ : -1;
  }

  // Error at the end of what has been consumed.
  [[noreturn]] void fail(std::string message) const;
  // Error at the next, not yet consumed, byte.
  [[noreturn]] void fail_peek(std::string message) const;

  // Enters the array or object whose bracket is next.
  void enter() {
    if (++depth_ > kMaxDepth) fail_peek("recursion limit exceeded");
    ++p_;
  }
  void leave() {
    --depth_;
    ++p_;
  }

  // Array elements: true when another element follows (positioned at it);
  // false at the closing bracket, which is left for leave().
  bool next_element(bool& first);
  // Object members: true with the key read (and the colon consumed).
  bool next_member(bool& first, std::string& scratch, std::string_view& key);
  // Reads a key string and stops before the colon.
  bool next_key(bool& first, std::string& scratch, std::string_view& key);
  void colon();

  // String at '"': the unescaped text, pointing into the input when it has no
  // escapes, else into `scratch`.
  std::string_view string(std::string& scratch);
  Number number();
  void literal(std::string_view rest);

  // Reads (and checks) one whole value without keeping it.
  void skip_value();
  // Describes the next value the way type errors name it; scalars are consumed,
  // arrays and objects are left in place.
  std::string describe();

  // Fast reader for a byte string whose '[' is next. On an element that is
  // not a byte it stops inside the array and returns the error text;
  // `at_element` tells whether that element (an array or object) is still
  // unread.
  struct ElementError {
    std::string message;
    bool at_element = false;
  };
  std::optional<ElementError> bytes(Bytes& out);
  // Skips the rest of an array after an element, closing bracket included.
  void skip_rest_of_array();

  const uint8_t* pos() const { return p_; }
  void set_pos(const uint8_t* p) { p_ = p; }
  const uint8_t* end() const { return end_; }
  void set_end(const uint8_t* e) { end_ = e; }
  int depth() const { return depth_; }
  void expect_end();

 private:
  void position_of(size_t index, size_t& line, size_t& column) const;

  const uint8_t* begin_;
  const uint8_t* p_;
  const uint8_t* end_;
  int depth_ = 0;
};

// Texts shared by the decoders. A value from the input that an error text
// quotes is cut to its first kMaxQuoted bytes (at a character boundary),
// followed by "...", so a huge value cannot make a huge error line.
inline constexpr size_t kMaxQuoted = 64;
// The text with quotes, backslashes and control characters escaped, without
// surrounding quotes, cut as above.
std::string escape_quoted(std::string_view s);
// escape_quoted in double quotes.
std::string debug_string(std::string_view s);
std::string describe_number(const Number& n);
std::string integer_text(const Number& n);

// Writers. Each value's text has an exact length computed beforehand, so a
// message is sized once and written through a pointer into room that is
// never zero-filled first; each writer returns the end of what it wrote.
size_t string_length(std::string_view s);
uint8_t* write_string(uint8_t* out, std::string_view s);
size_t u64_length(uint64_t v);
uint8_t* write_u64(uint8_t* out, uint64_t v);
size_t i64_length(int64_t v);
uint8_t* write_i64(uint8_t* out, int64_t v);
// A byte string as an array of decimal values.
size_t bytes_length(ByteView bytes);
uint8_t* write_bytes(uint8_t* out, ByteView bytes);
inline uint8_t* write_raw(uint8_t* out, std::string_view s) {
  if (!s.empty()) std::memcpy(out, s.data(), s.size());
  return out + s.size();
}

}  // namespace morvane::core::json
