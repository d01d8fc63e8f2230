// Writing TOML text: the one quoting routine every TOML writer uses.
#pragma once

#include <string>
#include <string_view>

namespace morvane::core {

// A TOML basic string literal: quoted, with `"` and `\` escaped, the short
// escapes for \b \t \n \f \r and \uXXXX for the other control characters.
// Other bytes are copied as they stand, so text that is not UTF-8 stays
// byte-for-byte; writers that must produce valid TOML check it first.
std::string toml_basic_string(std::string_view text);

}  // namespace morvane::core
