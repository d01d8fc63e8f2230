// Runs a built program as a child for tests: its arguments and environment,
// standard input from a text, output and error collected; optionally on a
// pseudo-terminal that answers its prompts.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace morvane::testing {

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
  // What the program wrote on its terminal (prompts); run_program_tty only.
  std::string tty;
};

using EnvOverrides = std::map<std::string, std::optional<std::string>>;

// Entries to set in the child's environment; an empty optional unsets one.
using EnvOverrides = std::map<std::string, std::optional<std::string>>;

// Runs `binary` with the arguments and the environment changed by `env`;
// standard input is `stdin_text`. Waits for it to end.
RunResult run_program(const std::string& binary, const std::vector<std::string>& args,
                      const EnvOverrides& env = {}, const std::string& stdin_text = "");

// One exchange on the terminal: once the terminal output since the previous
// step contains `expect`, `send` is typed.
struct TtyStep {
  std::string expect;
  std::string send;
};

// As run_program, but the program runs in a new session whose controlling
// terminal is a pseudo-terminal (what passphrase prompts open as /dev/tty).
// Standard input is `stdin_text`, output and error go to files as above; the
// steps are played in order, and once they are played (or one waits in vain)
// the terminal is hung up. A run longer than `limit_s` is killed (status 137).
// With `kill_after_steps`, the program is killed (SIGKILL) that long after its
// last step was typed, when it still runs then.
RunResult run_program_tty(const std::string& binary, const std::vector<std::string>& args,
                          const EnvOverrides& env, const std::vector<TtyStep>& steps,
                          const std::string& stdin_text = "", int limit_s = 60,
                          std::optional<std::chrono::microseconds> kill_after_steps = std::nullopt);

}  // namespace morvane::testing
