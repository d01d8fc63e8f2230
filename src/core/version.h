// The one version text of the three programs: the client's -V and the
// daemon's status report show the same build.
#pragma once

#include <string_view>

namespace morvane::core {

inline constexpr std::string_view kVersion = "0.1.0 (build 257)";

}  // namespace morvane::core
