// Test helpers: a temporary MORVANE_ROOT and small file shortcuts.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/bytes.h"

namespace morvane::daemon::testing {

// Points MORVANE_ROOT at a fresh directory for the life of the object.
class TempRoot {
 public:
  TempRoot() {
    dir_ = std::filesystem::temp_directory_path() /
           ("morvane-test-" + core::to_hex(core::random_array<8>()));
    std::filesystem::create_directories(dir_);
    const char* old = std::getenv("MORVANE_ROOT");
    if (old) old_ = old;
    had_old_ = old != nullptr;
    setenv("MORVANE_ROOT", dir_.c_str(), 1);
  }
  ~TempRoot() {
    if (had_old_) {
      setenv("MORVANE_ROOT", old_.c_str(), 1);
    } else {
      unsetenv("MORVANE_ROOT");
    }
    std::error_code ec;
    std::filesystem::permissions(dir_, std::filesystem::perms::all, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::string old_;
  bool had_old_ = false;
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
