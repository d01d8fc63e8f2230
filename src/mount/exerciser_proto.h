// What the mount exerciser's controller and its worker processes share: the
// bytes a write carries, made from a seed on both sides so only the seed
// crosses the pipe, and the digest a worker answers a read with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace morvane::mount::exerciser {

// `length` bytes from `seed`; two seeds give unrelated bytes.
inline std::string seeded_bytes(uint64_t seed, size_t length) {
  std::string out(length, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 0x632BE59BD9B4E019ULL;
  for (size_t i = 0; i < length; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<char>(x >> 24);
  }
  return out;
}

// FNV-1a, 64 bits.
inline uint64_t digest(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

}  // namespace morvane::mount::exerciser
