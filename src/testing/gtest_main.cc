// The main of every GoogleTest program here. A test that skips itself
// (GTEST_SKIP: no root, no FUSE, no `ip netns` on this machine) ends with
// status 0 under GoogleTest's own main, and CTest counted the program as
// passed: a machine without FUSE passed the FUSE tests. Here a run with no
// failure and some tests skipped says why, one line a reason
// ("skipped: <reason> (<n> test(s))"), and exits 77, which CTest reports as
// skipped (SKIP_RETURN_CODE) and scripts/test counts.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <string>

namespace {

constexpr int kSkippedStatus = 77;

// The first line of the skip's message; the whole test's name without one.
std::string reason_of(const testing::TestInfo& test) {
  const testing::TestResult& result = *test.result();
  for (int i = 0; i < result.total_part_count(); ++i) {
    const testing::TestPartResult& part = result.GetTestPartResult(i);
    if (!part.skipped()) continue;
    std::string message = part.message();
    if (const auto end = message.find('\n'); end != std::string::npos) message.resize(end);
    if (!message.empty()) return message;
  }
  return "no reason given";
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  if (status != 0 || unit.skipped_test_count() == 0) return status;
  std::map<std::string, int> reasons;
  for (int s = 0; s < unit.total_test_suite_count(); ++s) {
    const testing::TestSuite& suite = *unit.GetTestSuite(s);
    for (int t = 0; t < suite.total_test_count(); ++t) {
      const testing::TestInfo& test = *suite.GetTestInfo(t);
      if (test.should_run() && test.result()->Skipped()) ++reasons[reason_of(test)];
    }
  }
  for (const auto& [reason, count] : reasons) std::cout << "skipped: " << reason << " (" << count << " test(s))\n";
  std::cout.flush();
  return kSkippedStatus;
}
