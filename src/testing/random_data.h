// Deterministic pseudo-random test data.
#pragma once

#include <cstdint>
#include <random>

#include "core/bytes.h"

namespace morvane::testing {

using core::Bytes;

inline Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

}  // namespace morvane::testing
