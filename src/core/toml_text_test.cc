#include "core/toml_text.h"

#include <gtest/gtest.h>

namespace morvane::core {
namespace {

TEST(TomlBasicString, Escapes) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain é", "\"plain é\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string_view("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001F\\u007F\""},
      // Bytes that are not UTF-8 are kept; callers that need UTF-8 check first.
      {"\xff\xfe", "\"\xff\xfe\""},
  };
  for (const auto& c : cases) EXPECT_EQ(toml_basic_string(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace morvane::core
