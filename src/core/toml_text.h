// Writing TOML text: the one quoting routine every TOML writer uses, and the
// one line rewriter for the files whose other lines must stay as they are.
#pragma once

#include <string>
#include <string_view>

namespace morvane::core {

// A TOML basic string literal: quoted, with `"` and `\` escaped, the short
// escapes for \b \t \n \f \r and \uXXXX for the other control characters.
// Other bytes are copied as they stand, so text that is not UTF-8 stays
// byte-for-byte; writers that must produce valid TOML check it first.
std::string toml_basic_string(std::string_view text);

// `text` with every line that sets `key` replaced by `line`: a line whose
// text, after leading blanks (spaces and tabs, TOML's white space), begins
// with `key` (a plain prefix test, in every section). A carriage return
// ending a line is dropped; every other line stays byte for byte, and a final
// line feed is kept when the text had one. `line` is written as given, so the
// caller quotes its value (toml_basic_string).
std::string replace_toml_key_lines(std::string_view text, std::string_view key,
                                   std::string_view line);

}  // namespace morvane::core
