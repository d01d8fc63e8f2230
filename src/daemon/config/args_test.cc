/*
 * Runs parse_args on short command lines held in memory and checks both sides of its result: an
 * Args record for an accepted line, an exit status for help or a bad one. The parse helper puts
 * the program name in front, so a test lists just the arguments after it.
 */
#include "daemon/config/args.h"

#include <gtest/gtest.h>

#include <vector>

namespace morvane::daemon {
namespace {

std::variant<Args, int> parse(std::vector<const char*> argv) {
  argv.insert(argv.begin(), "morvane-daemon");
  return parse_args(static_cast<int>(argv.size()), argv.data());
}

TEST(Args, DefaultsAndValues) {
  auto a = std::get<Args>(parse({}));
  EXPECT_EQ(a.listen, "0.0.0.0:7474");
  EXPECT_EQ(a.api, "127.0.0.1:7475");
  // An empty string counts as a value, so it replaces the default instead of bringing it back.
  a = std::get<Args>(parse({"--listen", "", "--api", "nas.local:9000"}));
  EXPECT_EQ(a.listen, "");
  EXPECT_EQ(a.api, "nas.local:9000");
  a = std::get<Args>(parse({"--listen=[::]:9100"}));
  EXPECT_EQ(a.listen, "[::]:9100");
}

TEST(Args, BadCommandLinesExitTwoHelpZero) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(std::get<int>(parse({"--bogus"})), 2);
  EXPECT_EQ(std::get<int>(parse({"positional"})), 2);
  EXPECT_EQ(std::get<int>(parse({"--api"})), 2);
  EXPECT_EQ(std::get<int>(parse({"-l", "x"})), 2);
  ::testing::internal::GetCapturedStderr();
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(std::get<int>(parse({"--help"})), 0);
  const std::string help = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(help.find("morvane daemon"), std::string::npos);
  EXPECT_NE(help.find("--listen"), std::string::npos);
  EXPECT_NE(help.find("LISTEN"), std::string::npos);
  EXPECT_NE(help.find("127.0.0.1:7475"), std::string::npos);
}

}  // namespace
}  // namespace morvane::daemon
