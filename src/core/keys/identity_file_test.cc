/*
 * Checks the key file helpers on real files in a temporary directory owned by the fixture. The
 * first test puts different things at the paths and compares the errno of each refusal. The second
 * writes identity.conf, checks its text and mode, and then hands the write to the crash checker
 * with a fault-injecting environment. Setup and reading back use the real one, so the faults are
 * aimed at the write under test.
 */
#include "core/keys/identity_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "core/env/fault_env.h"
#include "testing/crash_checks.h"
#include "testing/temp_root.h"
#include "testing/system_errors.h"

namespace morvane::core {
namespace {

namespace fs = std::filesystem;

using morvane::testing::error_of;

class IdentityFileTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  // Declared after `dir`, because members are initialized in this order and the layout needs its
  // path.
  env::NodeLayout layout = env::NodeLayout::under(dir.path());
  env::Env& real = morvane::testing::real_env();
};

TEST_F(IdentityFileTest, ReadsOnlyASmallRegularFile) {
  fs::create_directories(layout.identity_dir());
  EXPECT_EQ(error_of([&] { read_identity_conf(real, layout); }), ENOENT);
  std::ofstream(layout.identity_conf_path()) << "peer_id = \"a\"\n";
  EXPECT_EQ(read_identity_conf(real, layout).view(), "peer_id = \"a\"\n");

  // A link to a file elsewhere, a FIFO (which would block) and an oversized
  // file are refused.
  const fs::path outside = dir.path() / "outside";
  std::ofstream(outside) << std::string(64, 'a');
  fs::create_symlink(outside, layout.session_key_path());
  EXPECT_EQ(error_of([&] { read_session_key_file(real, layout); }), ELOOP);
  fs::remove(layout.session_key_path());
  ASSERT_EQ(::mkfifo(layout.session_key_path().c_str(), 0600), 0);
  EXPECT_EQ(error_of([&] { read_session_key_file(real, layout); }), EINVAL);
  fs::remove(layout.session_key_path());
  // One byte above the bound, 4097 in all. The FIFO had to be removed first, since opening one for
  // writing would wait for a reader.
  std::ofstream(layout.session_key_path()) << std::string(kMaxSessionKeyFile + 1, 'a');
  EXPECT_EQ(error_of([&] { read_session_key_file(real, layout); }), EFBIG);
}

TEST_F(IdentityFileTest, WritesAreCrashSafe) {
  write_identity_conf(real, layout, "peer_id = \"first\"\n", 0640);
  EXPECT_EQ(read_identity_conf(real, layout).view(), "peer_id = \"first\"\n");
  struct stat st {};
  ASSERT_EQ(::stat(layout.identity_conf_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  env::FaultInjectionEnv faulty(real);
  const std::string old_text = "peer_id = \"old\"\nwrapped_data_key_hex = \"00\"\n";
  const std::string new_text = "peer_id = \"new\"\nwrapped_data_key_hex = \"11\"\n";
  // nullopt stands for no file at all, which is kept apart from an empty or short one.
  auto read = [&]() -> std::optional<std::string> {
    if (!fs::exists(layout.identity_conf_path())) return std::nullopt;
    return std::string(read_identity_conf(real, layout).view());
  };
  testing::expect_crash_safe(faulty, {[&] { write_identity_conf(real, layout, old_text, 0600); },
                                      [&] { write_identity_conf(faulty, layout, new_text, 0600); },
                                      read, old_text, new_text});
  // Starts without the identity directory, so creating it is part of the faulty run as well.
  testing::expect_crash_safe(faulty, {[&] { fs::remove_all(layout.identity_dir()); },
                                      [&] { write_identity_conf(faulty, layout, new_text, 0600); },
                                      read, std::nullopt, new_text});
}

}  // namespace
}  // namespace morvane::core
