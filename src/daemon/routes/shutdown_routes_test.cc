/*
 * Calls the shutdown handler twice on one installed oneshot and checks the answers, the signal and
 * the log.
 */
#include "daemon/routes/shutdown_routes.h"

#include <gtest/gtest.h>

#include <string>

#include "daemon/routes/route_state_test_util.h"

namespace morvane::daemon {
namespace {

class ShutdownRouteTest : public ::testing::Test, public testing::RouteState {};

TEST_F(ShutdownRouteTest, ShutdownFiresOnce) {
  auto [tx, rx] = make_oneshot(rt_.io().get_executor());
  deps_.shutdown.install(std::move(tx));
  EXPECT_EQ(run(handle_shutdown(deps_.shutdown)).status, 204);
  EXPECT_TRUE(rx.fired());
  EXPECT_EQ(run(handle_shutdown(deps_.shutdown)).status, 204);
  const std::string text = logs_.str();
  const auto first = text.find("Shutdown requested via API");
  // Must stop here when nothing is found: npos + 1 wraps to 0, and the next search would start
  // over.
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(text.find("Shutdown requested via API", first + 1), std::string::npos);
}

}  // namespace
}  // namespace morvane::daemon
