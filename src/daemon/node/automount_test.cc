#include "daemon/node/automount.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>
#include <thread>

#include "core/paths.h"
#include "daemon/node/app_state.h"
#include "daemon/logging/logging.h"
#include "testing/temp_root.h"

namespace morvane::daemon {
namespace {

using testing::read_text;
using testing::TempRoot;
using testing::write_text;

class LogCapture {
 public:
  LogCapture() {
    set_log_outputs({std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)}, default_log_filter());
  }
  ~LogCapture() { set_log_outputs({}, default_log_filter()); }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

TEST(SessionKeyText, Forms) {
  const std::string hex(64, 'a');
  core::Key aa;
  aa.fill(0xaa);
  EXPECT_EQ(parse_session_key_text(hex + "\n"), aa);
  EXPECT_EQ(parse_session_key_text("  " + std::string(64, 'A') + "\r\n"), aa);
  EXPECT_FALSE(parse_session_key_text(std::string(62, 'a')));
  EXPECT_FALSE(parse_session_key_text(std::string(63, 'a') + "g"));
  EXPECT_FALSE(parse_session_key_text(""));
}

// Runs run_autostart to its end against a fresh state.
std::optional<core::SecretKey> run_autostart_with(const TempRoot& root,
                                                  const std::string& mountpoint,
                                                  std::optional<core::Key> preset = {}) {
  Runtime rt(2, 2);
  auto state = std::make_shared<AppState>(rt.io().get_executor(), NodeIdentity{}, root.layout());
  if (preset) state->session_key().set(*preset);
  rt.block_on(run_autostart(mountpoint, std::string(64, 't'), state));
  return state->session_key().copy();
}

TEST(Autostart, NoSessionKeyDoesNothing) {
  TempRoot root;
  LogCapture logs;
  EXPECT_FALSE(run_autostart_with(root, "/nonexistent"));
  EXPECT_EQ(logs.text(), "");
}

TEST(Autostart, InvalidKeyIsIgnored) {
  TempRoot root;
  LogCapture logs;
  write_text(root.layout().session_key_path(), std::string(62, 'a'));
  EXPECT_FALSE(run_autostart_with(root, "/nonexistent"));
  EXPECT_NE(logs.text().find("[autostart] session.key has invalid format (must be 64 hex chars)"),
            std::string::npos);
}

TEST(Autostart, KeyReplacesHeldKeyAndMissingMountpointIsSkipped) {
  TempRoot root;
  LogCapture logs;
  write_text(root.layout().session_key_path(), std::string(64, 'B') + "\n");
  core::Key old;
  old.fill(0x11);
  auto key = run_autostart_with(root, "/nonexistent/mnt \"x\"", old);
  ASSERT_TRUE(key);
  core::Key bb;
  bb.fill(0xbb);
  EXPECT_EQ(key->get(), bb);
  const std::string text = logs.text();
  EXPECT_NE(text.find("[autostart] Session key loaded from session.key"), std::string::npos);
  EXPECT_NE(text.find("[autostart] Mountpoint \"/nonexistent/mnt \\\"x\\\"\" does not exist"),
            std::string::npos);
}

TEST(Autostart, SpawnsHelperWithArgumentVector) {
  TempRoot root;
  // A stand-in mount program that records its arguments and environment.
  const auto helper = root.dir() / "fake_mount";
  const auto out = root.dir() / "out.txt";
  write_text(helper, "#!/bin/sh\nprintf '%s|%s|%s|%s\\n' \"$1\" \"$2\" \"$MORVANE_TOKEN\" "
                     "\"$MORVANE_SESSION_READY\" > '" + out.string() + "'\n");
  std::filesystem::permissions(helper, std::filesystem::perms(0700));
  const std::string mnt = "/mnt/with space;$(touch " + (root.dir() / "pwned").string() + ")";
  pid_t pid = spawn_mount_helper(helper.string(), mnt, "tok");
  ASSERT_GT(pid, 0);
  // The child is reaped by the daemon: its process entry goes away.
  for (int i = 0; i < 500 && ::kill(pid, 0) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(::kill(pid, 0), 0) << "child left as a zombie";
  EXPECT_EQ(read_text(out), "--mountpoint|" + mnt + "|tok|1\n");
  EXPECT_FALSE(std::filesystem::exists(root.dir() / "pwned"));
}

TEST(Autostart, SpawnFailureNamesProgram) {
  EXPECT_THROW(spawn_mount_helper("/nonexistent/mount_morvane", "/mnt", "t"), std::system_error);
}

}  // namespace
}  // namespace morvane::daemon
