// The peer protocol's framing: a 4-byte little-endian length, then that many
// bytes of one message's JSON text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace morvane::core {

inline constexpr size_t kFrameHeaderSize = 4;

inline std::array<uint8_t, kFrameHeaderSize> frame_header(uint32_t length) {
  return {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
          static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24)};
}

inline uint32_t frame_length(const std::array<uint8_t, kFrameHeaderSize>& header) {
  return uint32_t{header[0]} | uint32_t{header[1]} << 8 | uint32_t{header[2]} << 16 |
         uint32_t{header[3]} << 24;
}

}  // namespace morvane::core
