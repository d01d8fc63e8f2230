#include "cli/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "testing/temp_root.h"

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

// Standard error redirected to a file (no terminal): a display that outlives
// its quiet start and a tick still writes nothing there, not even on finish.
TEST(ProgressDisplay, QuietWithoutATerminal) {
  testing::TempDir dir;
  const auto file = dir.path() / "stderr";
  const int saved = ::dup(2);
  ASSERT_GE(saved, 0);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::dup2(fd, 2), 2);
  ::close(fd);
  {
    ProgressDisplay bar(ProgressDisplay::Kind::Bar, 10, "x");
    bar.set_position(5);
    std::this_thread::sleep_for(ProgressDisplay::kQuietStart + 2 * ProgressDisplay::kTick);
    bar.spin("y");
    bar.finish("Done");
  }
  ::dup2(saved, 2);
  ::close(saved);
  EXPECT_EQ(testing::read_text(file), "");
}

}  // namespace
}  // namespace morvane::cli
