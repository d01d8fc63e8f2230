// Stand-in programs for tests: small logging scripts put first on a child's
// search path.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "testing/temp_root.h"

namespace morvane::testing {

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

}  // namespace morvane::testing
