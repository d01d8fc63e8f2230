// What the tests of the daemon-facing commands share: the built client run
// against a fake daemon (or none), in English, with an empty node root.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/i18n/i18n.h"
#include "cli/test_support.h"

namespace morvane::cli::testing {

inline std::string t(const char* key, const std::vector<std::string>& args = {}) {
  return i18n::translate(key, args);
}

class DaemonCommandTest : public ::testing::Test {
 protected:
  // Runs `morvane --api <fake daemon> args...`.
  RunResult run(const std::vector<std::string>& args, const std::string& stdin_text = "") {
    return run_at(daemon_.url(), args, stdin_text);
  }
  // The same against a port where nothing listens.
  RunResult run_down(const std::vector<std::string>& args) {
    return run_at("http://127.0.0.1:" + std::to_string(closed_port()), args, "");
  }
  RunResult run_at(const std::string& api, const std::vector<std::string>& args,
                   const std::string& stdin_text) {
    std::vector<std::string> all = {"--api", api};
    all.insert(all.end(), args.begin(), args.end());
    return run_client(all, {{"MORVANE_ROOT", root_.path().string()}, {"NO_COLOR", "1"}},
                      stdin_text);
  }

  // The error report of a failure without causes.
  static std::string error_only(const std::string& message) {
    return t("error_label") + ": " + message + "\n";
  }
  // The first lines of the report of a failure with causes.
  static std::string error_with_causes(const std::string& message) {
    return t("error_label") + ": " + message + "\n\n" + t("caused_by_label") + ":\n    0: ";
  }
  // The first lines of the report of a request that got no answer: the daemon
  // is said to be down (and how to start it), over the command's context.
  static std::string not_responding(const std::string& context) {
    return error_with_causes(t("daemon_not_responding")) + context + "\n    1: ";
  }

  // The report of a request refused for its token: which token file was read
  // (none here) and that MORVANE_ROOT names the node, over the command's error.
  std::string unauthorized(const std::string& message) const {
    const std::string file = (root_.path() / "identity" / "api_token").string();
    return error_with_causes(t("api_token_missing", {file})) + message + "\n";
  }

  FakeDaemon daemon_;
  TempDir root_;
};

}  // namespace morvane::cli::testing
