// The Node reaches the operating system only through the env it is given,
// from its first step on: a fault there is the start-up's fault.
#include "daemon/node/node.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/env/fault_env.h"
#include "core/error.h"
#include "daemon/logging/logging.h"
#include "testing/temp_root.h"

namespace morvane::daemon {
namespace {

namespace fs = std::filesystem;
using core::env::FaultInjectionEnv;

TEST(NodeStartup, ConfigurationPeerIdAndDatabasesGoThroughTheEnv) {
  testing::TempRoot root;
  const auto layout = root.layout();
  // The directories exist (the pid file is taken on them), but nothing the
  // env is asked for succeeds: no configuration, no identity file, no database.
  for (const auto& dir : layout.node_dirs()) fs::create_directories(dir);
  FaultInjectionEnv env(testing::real_env());
  env.stop_after(0);

  Runtime rt(2, 2);
  Node node(env, layout, rt.node_runtime());
  const char* argv[] = {"morvane-daemon", "--listen", "127.0.0.1:0", "--api", "127.0.0.1:0"};
  std::string report;
  try {
    rt.block_on(node.run(5, argv));
  } catch (const std::exception& e) {
    report = core::format_error_report(e);
  }
  node.release_pid_file();
  shutdown_logging();

  EXPECT_NE(report.find("Opening manifest.db"), std::string::npos) << report;
  // Nothing was written around the env.
  EXPECT_FALSE(fs::exists(layout.config_path()));
  EXPECT_FALSE(fs::exists(layout.identity_conf_path()));
  EXPECT_FALSE(fs::exists(layout.manifest_db_path()));
  EXPECT_FALSE(fs::exists(layout.quota_db_path()));
  EXPECT_GT(env.calls(FaultInjectionEnv::Op::Open), 0);
}

}  // namespace
}  // namespace morvane::daemon
