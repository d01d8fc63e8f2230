// Test helpers: a temporary MORVANE_ROOT and small file shortcuts.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/testing/temp_env.h"

namespace morvane::daemon::testing {

// Points MORVANE_ROOT at a fresh directory for the life of the object.
class TempRoot {
 public:
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  core::testing::TempDir dir_;
  core::testing::ScopedRoot root_{dir_.path()};
};

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace morvane::daemon::testing
