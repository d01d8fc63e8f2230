// Small helpers for naming a node's files. The directory layout itself is a
// value: core/env/layout.h.
#pragma once

#include <string_view>

namespace morvane::core {

// The two-character directory an id is filed under ("00" for shorter ids).
std::string_view id_dir_name(std::string_view id);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

}  // namespace morvane::core
