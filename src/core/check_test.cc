/*
 * Exercises MORVANE_CHECK both ways: a false condition must print its line, reach the reporter and
 * end the process, and a true one must let execution continue.
 */
#include "core/check.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace morvane::core {
namespace {

void report_to_stderr(std::string_view message) {
  const std::string line = "reported: " + std::string(message) + "\n";
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

TEST(CheckDeathTest, ABrokenInvariantIsReportedAndAborts) {
  // Each death statement runs in a child process, so a reporter set inside one does not leak into
  // this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int announced = 4;
  const int sent = 5;
  EXPECT_DEATH(MORVANE_CHECK(sent == announced, "body longer than announced"),
               "Invariant broken: body longer than announced \\(sent == announced\\) at .*check_test\\.cc:[0-9]+");
  // The reporter gets the same line (the daemon's goes to daemon.log).
  EXPECT_DEATH(
      {
        set_check_reporter(report_to_stderr);
        MORVANE_CHECK(false, "x");
      },
      "reported: Invariant broken: x \\(false\\)");
}

TEST(Check, AHoldingInvariantEvaluatesItsConditionOnce) {
  int evaluated = 0;
  // Expanding the condition twice would leave the counter at 2.
  MORVANE_CHECK(++evaluated == 1, "counted");
  EXPECT_EQ(evaluated, 1);
}

}  // namespace
}  // namespace morvane::core
