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

// Stand-ins for programs the client runs (fusermount3, pkill, which, the
// daemon...): small shell scripts in a temporary bin directory. Each call
// appends one line to a log: the program's name and its arguments, separated
// by single blanks. The scripts use shell built-ins only, so they work with a
// search path that holds nothing but the shim directory.
class ShimDir {
 public:
  ShimDir();
  // `name` logs its call, prints `out` on standard output and exits with `status`.
  void add(const std::string& name, int status = 0, const std::string& out = "");
  // `name` logs its call, then runs `script` (shell text; exec absolute paths
  // such as /bin/sleep when it needs other programs).
  void add_script(const std::string& name, const std::string& script);
  const std::filesystem::path& bin() const { return bin_; }
  // The logged calls, in order, e.g. "fusermount3 -u /mnt/morvane".
  std::vector<std::string> calls() const;
  // A PATH value: the shim directory first, then the current PATH; with
  // `only_shims`, the shim directory alone (so system programs are "missing").
  std::string path_env(bool only_shims = false) const;

 private:
  TempDir dir_;
  std::filesystem::path bin_;
  std::filesystem::path log_;
};

}  // namespace morvane::cli::testing
