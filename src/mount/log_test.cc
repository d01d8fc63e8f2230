// The mount program's log file: where it is, its layout, its bound.
#include "mount/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "testing/temp_root.h"

namespace morvane::mount {
namespace {

namespace fs = std::filesystem;

// mount.log lives in the node's logs folder (made when missing) and is
// rotated as daemon.log is: the newest lines kept, each whole and once, in
// files no larger than the bound, the oldest beyond the kept count gone.
TEST(MountLog, WrittenInTheNodesLogsFolderAndRotatedAtItsBound) {
  constexpr uint64_t kBound = 1024;
  constexpr size_t kKept = 2;
  constexpr size_t kLines = 120;
  morvane::testing::TempRoot root;
  ::setenv("NO_COLOR", "1", 1);
  ::unsetenv("SPDLOG_LEVEL");
  init_logging(root.layout(), core::LogRotation{kBound, kKept});
  for (size_t i = 0; i < kLines; ++i) log(kTargetMount).info("line {}", i);
  log(kTargetFs).debug("below the filter");
  reset_logging();
  ::unsetenv("NO_COLOR");

  const fs::path dir = root.dir() / "logs";
  EXPECT_EQ(mount_log_path(root.layout()), dir / "mount.log");
  EXPECT_EQ(fs::status(dir / "mount.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(dir / ("mount.log." + std::to_string(kKept + 1))));
  std::vector<size_t> numbers;
  for (const std::string name : {"mount.log.2", "mount.log.1", "mount.log"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs::exists(dir / name));
    const std::string text = morvane::testing::read_text(dir / name);
    EXPECT_LE(text.size(), kBound);
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      const std::string marker = " INFO mount_morvane: line ";
      const auto at = line.find(marker);
      ASSERT_NE(at, std::string::npos) << line;
      numbers.push_back(std::stoul(line.substr(at + marker.size())));
    }
  }
  ASSERT_FALSE(numbers.empty());
  EXPECT_GT(numbers.front(), 0u);  // the oldest lines went with the oldest file
  EXPECT_EQ(numbers.back(), kLines - 1);
  for (size_t i = 1; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], numbers[i - 1] + 1);
}

}  // namespace
}  // namespace morvane::mount
