#include "cli/progress.h"

#include <gtest/gtest.h>

namespace morvane::cli {
namespace {

TEST(ProgressLines, BarAndSpinner) {
  using std::chrono::seconds;
  EXPECT_EQ(render_bar_line(0, seconds(0), 0, 2048, false),
            "\u2801 [00:00:00] [>---------------------------------------] 0 B/2.0 KB (0s)");
  EXPECT_EQ(render_bar_line(1, seconds(3725), 1024, 2048, false),
            "\u2802 [01:02:05] [####################>-------------------] 1.0 KB/2.0 KB (1h)");
  EXPECT_EQ(render_bar_line(8, seconds(10), 2048, 2048, false),
            "\u2801 [00:00:10] [########################################] 2.0 KB/2.0 KB (0s)");
  // An empty file is done at once; colours wrap the spinner and both bar parts.
  EXPECT_EQ(render_bar_line(0, seconds(0), 0, 0, true),
            "\x1b[32m\u2801\x1b[0m [00:00:00] [\x1b[36m" + std::string(40, '#') +
                "\x1b[0m] 0 B/0 B (0s)");
  EXPECT_EQ(render_spinner_line(7, "Downloading a...", false), "\u2808 Downloading a...");
}

TEST(ProgressDisplay, QuietWithoutATerminal) {
  // Standard error of the tests is no terminal: nothing is drawn, nothing hangs.
  ProgressDisplay bar(ProgressDisplay::Kind::Bar, 10, "x");
  bar.set_position(5);
  bar.spin("y");
  bar.finish("Done");
}

}  // namespace
}  // namespace morvane::cli
