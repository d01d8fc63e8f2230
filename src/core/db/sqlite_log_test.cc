#include "core/db/sqlite_log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/db/manifest.h"
#include "core/testing/temp_env.h"

namespace morvane::core::sqlite {
namespace {

const std::string kKey(64, 'a');
const std::string kWrongKey(64, 'b');

std::mutex g_mu;
std::vector<std::pair<int, std::string>> g_lines;

void record(int code, const char* message) {
  std::lock_guard lock(g_mu);
  g_lines.emplace_back(code, message);
}

// A manifest opened with the wrong key fails; the cipher layer's own lines
// about it never reach standard error, and the engine's log goes to the
// installed receiver only.
TEST(LibraryLog, WrongKeyPrintsNothingAndReachesTheReceiver) {
  testing::TempDir dir;
  const auto file = dir.path() / "manifest.db";
  open_manifest(file, std::string_view(kKey)).close();

  ::testing::internal::CaptureStderr();
  EXPECT_ANY_THROW(open_manifest(file, std::string_view(kWrongKey)));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  set_library_log(record);
  ::testing::internal::CaptureStderr();
  EXPECT_ANY_THROW(open_manifest(file, std::string_view(kWrongKey)));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  set_library_log(nullptr);

  std::lock_guard lock(g_mu);
  bool found = false;
  for (const auto& [code, text] : g_lines) {
    if ((code & 0xff) == 26 && text.find("file is not a database") != std::string::npos) found = true;
  }
  EXPECT_TRUE(found) << g_lines.size() << " lines";
  // The right key still opens it.
  EXPECT_NO_THROW(open_manifest(file, std::string_view(kKey)).close());
}

}  // namespace
}  // namespace morvane::core::sqlite
