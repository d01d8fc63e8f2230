/*
 * Writes small shell scripts that stand in for real programs and log how they were called. A fixed
 * reply is turned into script text and takes the same path as a custom script; the log is read
 * back one line per call.
 */
#include "testing/shim_dir.h"

#include <cstdlib>
#include <fstream>

namespace morvane::testing {

// Both paths derive from dir_, which must stay declared before them because members initialize in
// declaration order.
ShimDir::ShimDir() : bin_(dir_.path() / "bin"), log_(dir_.path() / "calls.log") {
  std::filesystem::create_directories(bin_);
}

void ShimDir::add(const std::string& name, int status, const std::string& out) {
  std::string quoted;
  // Closes the quotes, adds an escaped quote and reopens them: it's becomes it'\''s.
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
  // Before the first call no log exists; the open fails and the result is empty.
  std::ifstream f(log_);
  for (std::string line; std::getline(f, line);) out.push_back(line);
  return out;
}

std::string ShimDir::path_env(bool only_shims) const {
  if (only_shims) return bin_.string();
  const char* path = std::getenv("PATH");
  return bin_.string() + ":" + (path ? path : "/usr/bin:/bin");
}

}  // namespace morvane::testing
