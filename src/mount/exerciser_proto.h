// What the mount exerciser's controller and its worker processes share: the
// bytes a write carries, made from a seed on both sides so only the seed
// crosses the pipe, and the digest a worker answers a read with.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace morvane::mount::exerciser {

// `length` bytes from `seed`; two seeds give unrelated bytes. Eight bytes a
// step: runs write files of several MiB, and this build is unoptimised.
inline std::string seeded_bytes(uint64_t seed, size_t length) {
  std::string out(length, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 0x632BE59BD9B4E019ULL;
  for (size_t i = 0; i < length; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(out.data() + i, &x, std::min<size_t>(8, length - i));
  }
  return out;
}

// A 64-bit digest of the bytes, eight at a step (the length counts too).
inline uint64_t digest(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ULL ^ bytes.size();
  size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, bytes.data() + i, 8);
    h = (h ^ w) * 0x100000001b3ULL;
    h ^= h >> 29;
  }
  for (; i < bytes.size(); ++i) h = (h ^ static_cast<unsigned char>(bytes[i])) * 0x100000001b3ULL;
  return h;
}

}  // namespace morvane::mount::exerciser
