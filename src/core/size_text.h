// Byte counts as the owner reads them, the same in the client's reports and
// in the daemon's answers that quote them.
#pragma once

#include <cstdint>
#include <string>

namespace morvane::core {

// Below 1 KiB "N B"; then KB and MB with one decimal, GB and (from 2^40 on)
// TB with two, in binary multiples.
std::string format_byte_size(uint64_t bytes);

}  // namespace morvane::core
