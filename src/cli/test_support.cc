#include "cli/test_support.h"

#include "cli/i18n/i18n.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace morvane::cli::testing {
namespace {

// The programs the tests start run in English (their language variables are
// cleared), so the tests' own expected texts come from the same catalogue.
const bool g_english = (i18n::init("en"), true);

EnvOverrides english(const EnvOverrides& env) {
  EnvOverrides vars = {{"LC_ALL", std::nullopt}, {"LANG", std::nullopt}, {"LANGUAGE", std::nullopt}};
  for (const auto& [k, v] : env) vars[k] = v;
  return vars;
}

}  // namespace

RunResult run_client(const std::vector<std::string>& args, const EnvOverrides& env,
                     const std::string& stdin_text) {
  return morvane::testing::run_program(MORVANE_CLIENT_BINARY, args, english(env), stdin_text);
}

RunResult run_client_tty(const std::vector<std::string>& args, const EnvOverrides& env,
                         const std::vector<TtyStep>& steps, const std::string& stdin_text,
                         int limit_s) {
  return morvane::testing::run_program_tty(MORVANE_CLIENT_BINARY, args, english(env), steps, stdin_text,
                                           limit_s);
}

void TempDir::write(const std::filesystem::path& relative, const std::string& text) const {
  const auto p = path() / relative;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace morvane::cli::testing
