// Bounds of the contribution the owner sets with a quota resize.
#pragma once

#include <cstdint>

namespace morvane::core::api {

// The largest contribution a node records: quota.db keeps it as a signed
// 64-bit integer, so a larger one would read back as another figure.
inline constexpr std::uint64_t kMaxQuotaBytes = 0x7FFFFFFFFFFFFFFFull;

}  // namespace morvane::core::api
