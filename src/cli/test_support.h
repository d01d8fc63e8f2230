// Test helpers for the client: run the built program (also on a
// pseudo-terminal), a temporary node root, a fake daemon whose routes a test
// programs, and stand-in programs for the ones the client runs.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/temp_env.h"
#include "testing/fake_daemon.h"
#include "testing/run_program.h"
#include "testing/shim_dir.h"

namespace morvane::cli::testing {

using morvane::testing::EnvOverrides;
using morvane::testing::RunResult;
using morvane::testing::TtyStep;

// Runs the morvane binary with the arguments; `env` entries are set (an empty
// optional unsets the variable). LC_ALL, LANG and LANGUAGE are cleared unless
// given, so the catalogue is English. Standard input is `stdin_text`.
RunResult run_client(const std::vector<std::string>& args, const EnvOverrides& env = {},
                     const std::string& stdin_text = "");

// As run_client, but the program runs in a new session whose controlling
// terminal is a pseudo-terminal (what passphrase prompts open as /dev/tty).
// Standard input is `stdin_text`, output and error go to files as above; the
// steps are played in order, and once they are played (or one waits in vain)
// the terminal is hung up. A run longer than `limit_s` is killed (status 137).
RunResult run_client_tty(const std::vector<std::string>& args, const EnvOverrides& env,
                         const std::vector<TtyStep>& steps, const std::string& stdin_text = "",
                         int limit_s = 60);

// A temporary directory removed at the end of the test.
class TempDir : public core::testing::TempDir {
 public:
  void write(const std::filesystem::path& relative, const std::string& text) const;
};

using morvane::testing::closed_port;
using morvane::testing::FakeDaemon;
using morvane::testing::FakeServer;

using morvane::testing::ShimDir;

}  // namespace morvane::cli::testing
