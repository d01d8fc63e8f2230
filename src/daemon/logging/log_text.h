// Values written into log lines: byte counts and quoted texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace morvane::daemon {

// "512 B", "1.5 KB", "3.0 MB", "1.0 GB".
std::string format_bytes(uint64_t n);

// A text in double quotes with special characters escaped, for log lines.
std::string debug_quote(std::string_view s);

}  // namespace morvane::daemon
