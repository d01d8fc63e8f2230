#include "daemon/logging/logging.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "core/db/manifest.h"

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
  const auto file = root.layout().logs_dir() / "daemon.log";
  testing::write_text(file, "earlier run\n");
  init_logging(root.layout());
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

// daemon.log is rotated at its bound: the live file keeps its name, older
// files take numbers, the oldest beyond the kept count go, and no line is
// lost or split across a rotation. An earlier run's file over the bound is
// rotated before the first line.
TEST(Logging, FileIsRotatedAtItsBound) {
  struct Case {
    size_t kept;
    size_t lines;
  };
  constexpr uint64_t kBound = 4096;
  for (const Case c : {Case{40, 1500}, Case{3, 1500}}) {
    SCOPED_TRACE(c.kept);
    testing::TempRoot root;
    setenv("NO_COLOR", "1", 1);
    unsetenv("SPDLOG_LEVEL");
    const auto dir = root.layout().logs_dir();
    const auto file = dir / "daemon.log";
    testing::write_text(file, std::string(kBound + 100, 'e') + "\n");
    init_logging(root.layout(), LogRotation{kBound, c.kept});
    for (size_t i = 0; i < c.lines; ++i) logger(kTargetDaemon)->info("line {}", i);
    shutdown_logging();
    set_log_outputs({}, default_log_filter());
    unsetenv("NO_COLOR");

    // Oldest first: daemon.log.N ... daemon.log.1, then daemon.log.
    std::vector<std::filesystem::path> files;
    for (size_t n = c.kept + 1; n >= 1; --n) {
      const auto numbered = dir / ("daemon.log." + std::to_string(n));
      if (std::filesystem::exists(numbered)) files.push_back(numbered);
    }
    files.push_back(file);
    EXPECT_FALSE(std::filesystem::exists(dir / ("daemon.log." + std::to_string(c.kept + 1))));
    std::vector<size_t> numbers;
    bool earlier_run_kept = false;
    for (const auto& f : files) {
      const std::string text = testing::read_text(f);
      if (text.starts_with("eee")) {
        earlier_run_kept = true;
        EXPECT_EQ(f, files.front());  // rotated out whole, before any new line
        continue;
      }
      EXPECT_LE(text.size(), kBound) << f;
      std::istringstream in(text);
      for (std::string line; std::getline(in, line);) {
        const auto at = line.find(" INFO morvane_daemon: line ");
        ASSERT_NE(at, std::string::npos) << line;
        numbers.push_back(std::stoul(line.substr(at + 27)));
      }
    }
    ASSERT_FALSE(numbers.empty());
    // What is kept is the newest lines, each once, in order, up to the last.
    EXPECT_EQ(numbers.back(), c.lines - 1);
    for (size_t i = 1; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], numbers[i - 1] + 1);
    if (c.kept == 40) {
      EXPECT_TRUE(earlier_run_kept);
      EXPECT_EQ(numbers.front(), 0u);
    } else {
      EXPECT_EQ(files.size(), c.kept + 1);
    }
  }
}

// A run's first file is set aside at its first rotation and outlasts any
// amount of logging after it (the earlier run's oversized file is rotated
// the usual way, not taken for it); the numbered files keep the newest.
TEST(Logging, TheFirstFileOfARunIsKept) {
  constexpr uint64_t kBound = 4096;
  constexpr size_t kKept = 2;
  testing::TempRoot root;
  setenv("NO_COLOR", "1", 1);
  unsetenv("SPDLOG_LEVEL");
  const auto dir = root.layout().logs_dir();
  testing::write_text(dir / "daemon.log.first", "an earlier run's first file\n");
  testing::write_text(dir / "daemon.log", std::string(kBound + 100, 'e') + "\n");
  init_logging(root.layout(), LogRotation{kBound, kKept, true});
  logger(kTargetDaemon)->warn("first failure");
  for (size_t i = 0; i < 1000; ++i) logger(kTargetDaemon)->info("line {}", i);
  shutdown_logging();
  set_log_outputs({}, default_log_filter());
  unsetenv("NO_COLOR");

  const std::string first = testing::read_text(dir / "daemon.log.first");
  EXPECT_NE(first.find(" WARN morvane_daemon: first failure\n"), std::string::npos) << first;
  EXPECT_EQ(first.find("eee"), std::string::npos);
  EXPECT_LE(first.size(), kBound);
  EXPECT_NE(testing::read_text(dir / "daemon.log").find("line 999\n"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir / "daemon.log.2"));
  EXPECT_FALSE(std::filesystem::exists(dir / "daemon.log.3"));
}

// Outputs are swapped while other threads log: every line lands whole in
// exactly one of the outputs, none is lost or torn. Each swap waits for a
// line written after the one before, so the swaps always overlap logging,
// however the threads are scheduled.
TEST(Logging, OutputsSwapWhileOtherThreadsLog) {
  constexpr int kThreads = 4;
  constexpr int kSwaps = 200;
  std::vector<std::shared_ptr<std::ostringstream>> outputs;
  auto swap_in_new = [&] {
    outputs.push_back(std::make_shared<std::ostringstream>());
    set_log_outputs({std::make_shared<spdlog::sinks::ostream_sink_mt>(*outputs.back())}, default_log_filter());
  };
  swap_in_new();
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto log = logger(t % 2 ? kTargetApi : kTargetStore);
      while (!stop.load()) {
        log->info("line from {}", t);
        written.fetch_add(1);
      }
    });
  }
  const auto lines_after = [&](int seen) {
    while (written.load() <= seen) std::this_thread::yield();
  };
  for (int i = 0; i < kSwaps; ++i) {
    const int seen = written.load();
    swap_in_new();
    lines_after(seen);
  }
  stop = true;
  for (auto& t : threads) t.join();
  set_log_outputs({}, default_log_filter());

  int lines = 0;
  for (const auto& out : outputs) {
    std::istringstream in(out->str());
    for (std::string line; std::getline(in, line); ++lines) {
      ASSERT_NE(line.find(" INFO morvane_daemon::"), std::string::npos) << line;
      ASSERT_NE(line.find(": line from "), std::string::npos) << line;
    }
  }
  EXPECT_EQ(lines, written.load());
  EXPECT_GE(lines, kSwaps);
}

// The database engine's log reaches the daemon's outputs under its own
// target, and the terminal gets nothing from the cipher layer directly.
TEST(Logging, DatabaseEngineLogGoesThroughTheDaemonLog) {
  testing::TempRoot root;
  setenv("NO_COLOR", "1", 1);
  unsetenv("SPDLOG_LEVEL");
  init_logging(root.layout());
  std::ostringstream captured;
  set_log_outputs({std::make_shared<spdlog::sinks::ostream_sink_mt>(captured)}, default_log_filter());
  const auto file = root.dir() / "manifest.db";
  core::open_manifest(file, std::string_view(std::string(64, 'a'))).close();
  ::testing::internal::CaptureStderr();
  EXPECT_ANY_THROW(core::open_manifest(file, std::string_view(std::string(64, 'b'))));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  set_log_outputs({}, default_log_filter());
  shutdown_logging();
  unsetenv("NO_COLOR");
  EXPECT_NE(captured.str().find("ERROR morvane_daemon::db: file is not a database"), std::string::npos)
      << captured.str();
}

}  // namespace
}  // namespace morvane::daemon
