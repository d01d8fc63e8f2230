/*
 * Checks the byte units at their boundaries and the escaping of quote, backslash and newline.
 */
#include "daemon/logging/log_text.h"

#include <gtest/gtest.h>

namespace morvane::daemon {
namespace {

TEST(FormatBytes, Ranges) {
  EXPECT_EQ(format_bytes(0), "0 B");
  // 1023 is the last count shown in plain bytes.
  EXPECT_EQ(format_bytes(1023), "1023 B");
  EXPECT_EQ(format_bytes(1024), "1.0 KB");
  EXPECT_EQ(format_bytes(1536), "1.5 KB");
  EXPECT_EQ(format_bytes(1048576), "1.0 MB");
  EXPECT_EQ(format_bytes(1073741824), "1.0 GB");
}

TEST(DebugQuote, Escapes) { EXPECT_EQ(debug_quote("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\""); }

}  // namespace
}  // namespace morvane::daemon
