/*
 * Picks a binary unit by size and prints the count scaled to it.
 */
#include "core/size_text.h"

#include <fmt/format.h>

namespace morvane::core {

std::string format_byte_size(uint64_t bytes) {
  const double b = static_cast<double>(bytes);
  if (bytes < 1024) return fmt::format("{} B", bytes);
  // The unit is chosen before rounding, so 1048575 gives "1024.0 KB", not "1.0 MB".
  if (bytes < (uint64_t{1} << 20)) return fmt::format("{:.1f} KB", b / 1024.0);
  if (bytes < (uint64_t{1} << 30)) return fmt::format("{:.1f} MB", b / 1048576.0);
  if (bytes < (uint64_t{1} << 40)) return fmt::format("{:.2f} GB", b / 1073741824.0);
  return fmt::format("{:.2f} TB", b / 1099511627776.0);
}

}  // namespace morvane::core
