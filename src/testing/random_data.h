// Deterministic pseudo-random test data.
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include "core/bytes.h"

namespace morvane::testing {

using core::Bytes;

inline Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// The same bytes as text, for tests that hold file contents as strings.
inline std::string random_text(size_t n, uint32_t seed) {
  const Bytes b = random_bytes(n, seed);
  return std::string(b.begin(), b.end());
}

}  // namespace morvane::testing
