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

namespace morvane::cli::testing {

ShimDir::ShimDir() : bin_(dir_.path() / "bin"), log_(dir_.path() / "calls.log") {
  std::filesystem::create_directories(bin_);
}

void ShimDir::add(const std::string& name, int status, const std::string& out) {
  std::string quoted;
  for (const char c : out) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  std::string script;
  if (!out.empty()) script += "printf '%s' '" + quoted + "'\n";
  script += "exit " + std::to_string(status) + "\n";
  add_script(name, script);
}

void ShimDir::add_script(const std::string& name, const std::string& script) {
  const auto file = bin_ / name;
  {
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    f << "#!/bin/sh\n"
      << "{ printf '%s' '" << name << "'; for a in \"$@\"; do printf ' %s' \"$a\"; done; "
      << "printf '\\n'; } >> '" << log_.string() << "'\n"
      << script;
  }
  std::filesystem::permissions(file, std::filesystem::perms::owner_all);
}

std::vector<std::string> ShimDir::calls() const {
  std::vector<std::string> out;
  std::ifstream f(log_);
  for (std::string line; std::getline(f, line);) out.push_back(line);
  return out;
}

std::string ShimDir::path_env(bool only_shims) const {
  if (only_shims) return bin_.string();
  const char* path = std::getenv("PATH");
  return bin_.string() + ":" + (path ? path : "/usr/bin:/bin");
}

}  // namespace morvane::cli::testing
