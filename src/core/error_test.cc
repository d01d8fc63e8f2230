/*
 * Fixes the report text to the byte for no cause, one cause and several, and checks that
 * with_context hands back the result of a call that does not throw.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace morvane::core {
namespace {

TEST(ErrorChain, ReportForms) {
  try {
    throw Error("plain");
  } catch (const std::exception& e) {
    EXPECT_EQ(format_error_report(e), "Error: plain\n");
  }
  try {
    with_context("Opening manifest.db", [] { throw Error("disk I/O error"); });
  } catch (const std::exception& e) {
    EXPECT_EQ(error_chain(e), (std::vector<std::string>{"Opening manifest.db", "disk I/O error"}));
    EXPECT_EQ(format_error_report(e),
              "Error: Opening manifest.db\n\nCaused by:\n    disk I/O error\n");
  }
  try {
    with_context("outer", [] { with_context("middle", [] { throw Error("inner"); }); });
  } catch (const std::exception& e) {
    EXPECT_EQ(format_error_report(e),
              "Error: outer\n\nCaused by:\n    0: middle\n    1: inner\n");
  }
  try {
    // A lone cause has a 4-space margin, added to the message's own indent: "  a" comes out with 4
    // + 2 = 6 spaces.
    with_context("Parsing arguments", [] { throw Error("Usage:\n  a\n  b"); });
  } catch (const std::exception& e) {
    EXPECT_EQ(format_error_report(e), "Error: Parsing arguments\n\nCaused by:\n    Usage:\n      a\n      b\n");
  }
  try {
    // Two causes switch to numbering, where text starts after "    1: ", so the second line "y"
    // gets 7 spaces.
    with_context("o", [] { with_context("m", [] { throw Error("x\ny"); }); });
  } catch (const std::exception& e) {
    EXPECT_EQ(format_error_report(e), "Error: o\n\nCaused by:\n    0: m\n    1: x\n       y\n");
  }
}

TEST(ErrorChain, WithContextPassesValues) {
  EXPECT_EQ(with_context("x", [] { return 42; }), 42);
}

}  // namespace
}  // namespace morvane::core
