#include "daemon/logging/logging.h"

#include <gtest/gtest.h>

#include "core/paths.h"
#include "testing/temp_root.h"

namespace morvane::daemon {
namespace {

using spdlog::level::level_enum;

TEST(LogFilter, DefaultSilencesMdnsOnly) {
  auto f = default_log_filter();
  EXPECT_EQ(f.level_for("morvane_daemon"), spdlog::level::info);
  EXPECT_EQ(f.level_for("morvane_daemon::api"), spdlog::level::info);
  EXPECT_EQ(f.level_for(kTargetMdnsResponder), spdlog::level::off);
}

TEST(LogFilter, ParsesDirectivesWithModulePrefixes) {
  auto f = parse_log_filter("warn,morvane_daemon=debug,morvane_daemon::p2p=trace");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->level_for("other"), spdlog::level::warn);
  EXPECT_EQ(f->level_for("morvane_daemon"), spdlog::level::debug);
  EXPECT_EQ(f->level_for("morvane_daemon::api"), spdlog::level::debug);
  EXPECT_EQ(f->level_for("morvane_daemon::p2p"), spdlog::level::trace);
  EXPECT_EQ(f->level_for("morvane_daemonx"), spdlog::level::warn);
  for (const char* bad : {"", "loud", "x=loud", "=info", "info,,x=nope"}) {
    EXPECT_FALSE(parse_log_filter(bad)) << bad;
  }
}

TEST(Logging, FileGetsPlainLinesAndAppends) {
  testing::TempRoot root;
  setenv("NO_COLOR", "1", 1);
  unsetenv("SPDLOG_LEVEL");
  const auto file = core::logs_dir() / "daemon.log";
  testing::write_text(file, "earlier run\n");
  init_logging();
  logger(kTargetDaemon)->info("hello {}", 1);
  logger(kTargetDaemon)->debug("not shown");
  logger(kTargetMdnsResponder)->error("silenced");
  shutdown_logging();
  const std::string text = testing::read_text(file);
  EXPECT_EQ(text.rfind("earlier run\n", 0), 0u);
  EXPECT_NE(text.find(" INFO morvane_daemon: hello 1\n"), std::string::npos);
  EXPECT_EQ(text.find("not shown"), std::string::npos);
  EXPECT_EQ(text.find("silenced"), std::string::npos);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  unsetenv("NO_COLOR");
}

}  // namespace
}  // namespace morvane::daemon
