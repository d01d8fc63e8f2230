/*
 * Pins the exact report text, blank line and indentation included, for an error without a cause,
 * with three and with one. Both overloads are exercised, and labels are looked up in the catalogue
 * rather than spelled out.
 */
#include "cli/error_report.h"

#include <gtest/gtest.h>

#include "cli/i18n/i18n.h"
#include "core/error.h"

namespace morvane::cli {
namespace {

std::string label(const char* key) { return i18n::translate(key); }

TEST(ErrorReport, NoCauseIsOneLine) {
  EXPECT_EQ(client_error_report(core::Error("Building Authorization header")),
            label("error_label") + ": Building Authorization header\n");
}

TEST(ErrorReport, CausesAreNumberedFromZero) {
  try {
    core::with_context("outer", [] {
      core::with_context("middle", [] {
        // Only the innermost call throws; each with_context adds its text on the way out, so the
        // chain reads outer, middle, inner, root cause.
        core::with_context("inner", []() -> int { throw core::Error("root cause"); });
        return 0;
      });
      return 0;
    });
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(client_error_report(e), label("error_label") + ": outer\n\n" +
                                          label("caused_by_label") +
                                          ":\n    0: middle\n    1: inner\n    2: root cause\n");
  }
}

TEST(ErrorReport, SingleCauseIsNumberedToo) {
  try {
    core::with_context("ctx", []() -> int { throw std::runtime_error("why"); });
    FAIL();
  } catch (const std::exception& e) {
    // The pointer overload must give the same layout.
    EXPECT_EQ(client_error_report(std::current_exception()),
              label("error_label") + ": ctx\n\n" + label("caused_by_label") + ":\n    0: why\n");
  }
}

}  // namespace
}  // namespace morvane::cli
