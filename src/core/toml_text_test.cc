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

// The daemon's peer id and quota lines and the client's recovery all go
// through this one rewriter; the files they leave are pinned here.
TEST(ReplaceTomlKeyLines, LinesWhitespaceAndQuoting) {
  const std::string id = "peer_id = " + toml_basic_string("ID");
  struct Case {
    std::string_view in, key;
    std::string line;
    std::string_view out;
  };
  const Case cases[] = {
      {"", "peer_id", id, ""},
      {"\n", "peer_id", id, "\n"},
      {"\n\n", "peer_id", id, "\n\n"},
      // Carriage returns go; a final line feed stays, a missing one stays missing.
      {"[node]\r\npeer_id = \"x\"\r\nlisten_port = 1\r\n", "peer_id", id,
       "[node]\npeer_id = \"ID\"\nlisten_port = 1\n"},
      {"[node]\npeer_id = \"x\"", "peer_id", id, "[node]\npeer_id = \"ID\""},
      // Blanks before the key (spaces, tabs) are TOML's and do not hide it;
      // the line comes back unindented.
      {"   peer_id = \"x\"\n", "peer_id", id, "peer_id = \"ID\"\n"},
      {"\t peer_id=\"x\"\n", "peer_id", id, "peer_id = \"ID\"\n"},
      {"  \n", "peer_id", id, "  \n"},
      // A prefix test in every section; a value or comment naming the key is no key.
      {"peer_idx = 1\n[other]\npeer_id = 2\n\n", "peer_id", id,
       "peer_id = \"ID\"\n[other]\npeer_id = \"ID\"\n\n"},
      {"name = \"peer_id\"\n# peer_id\n", "peer_id", id, "name = \"peer_id\"\n# peer_id\n"},
      // Other lines keep every byte, trailing blanks and odd bytes included.
      {"a = 1  \n\xff\ncontributed_gb=10\n", "contributed_gb", "contributed_gb = 6",
       "a = 1  \n\xff\ncontributed_gb = 6\n"},
      {"    contributed_gb = 10", "contributed_gb", "contributed_gb = 6", "contributed_gb = 6"},
      // The caller quotes the value: a quote or backslash cannot end the string.
      {"peer_id = \"x\"\n", "peer_id", "peer_id      = " + toml_basic_string("q\"\\"),
       "peer_id      = \"q\\\"\\\\\"\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replace_toml_key_lines(c.in, c.key, c.line), c.out) << c.in;
  }
}

}  // namespace
}  // namespace morvane::core
