// Byte buffers, hex text and secret handling shared across the core.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::core {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_chars(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The value of one hex digit (either case), or -1 for any other character.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
constexpr bool is_hex_digit(char c) { return hex_value(c) >= 0; }

// Lowercase hex of the bytes.
std::string to_hex(ByteView bytes);
// Decodes hex (either case); nothing for odd lengths or non-hex characters.
std::optional<Bytes> from_hex(std::string_view text);
// Decodes hex into exactly N bytes; nothing when the length differs.
template <size_t N>
std::optional<std::array<uint8_t, N>> from_hex_fixed(std::string_view text) {
  if (text.size() != 2 * N) return std::nullopt;
  auto b = from_hex(text);
  if (!b) return std::nullopt;
  std::array<uint8_t, N> out{};
  std::copy(b->begin(), b->end(), out.begin());
  return out;
}

// Overwrites memory in a way the compiler cannot drop.
void secure_zero(void* p, size_t n);
inline void secure_zero(std::string& s) { secure_zero(s.data(), s.size()); }
inline void secure_zero(Bytes& b) { secure_zero(b.data(), b.size()); }

// Bytes from the operating system's secure random source. Throws on failure.
void random_fill(uint8_t* out, size_t n);
template <size_t N>
std::array<uint8_t, N> random_array() {
  std::array<uint8_t, N> a{};
  random_fill(a.data(), N);
  return a;
}

// A fixed-size secret (key) that is zeroed when it goes away or is replaced.
template <size_t N>
class Secret {
 public:
  Secret() { bytes_.fill(0); }
  explicit Secret(const std::array<uint8_t, N>& b) : bytes_(b) {}
  Secret(const Secret& o) : bytes_(o.bytes_) {}
  Secret& operator=(const Secret& o) {
    if (this != &o) bytes_ = o.bytes_;
    return *this;
  }
  ~Secret() { secure_zero(bytes_.data(), N); }
  const std::array<uint8_t, N>& get() const { return bytes_; }
  std::array<uint8_t, N>& mut() { return bytes_; }
  const uint8_t* data() const { return bytes_.data(); }
  static constexpr size_t size() { return N; }
  bool operator==(const Secret& o) const = default;

 private:
  std::array<uint8_t, N> bytes_;
};

using Key = std::array<uint8_t, 32>;
using Nonce = std::array<uint8_t, 12>;
using SecretKey = Secret<32>;

}  // namespace morvane::core
