// Temporary places for tests: a directory removed afterwards, a scoped
// MORVANE_ROOT that restores the previous value (for child programs), a fresh
// node root with its layout, and small file shortcuts.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "core/env/layout.h"
#include "testing/real_env.h"  // the real env and databases under a root

namespace morvane::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "morvane-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // A test may have taken the permissions away to provoke an error.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets MORVANE_ROOT (nothing: unsets it) until the end of the scope, then
// restores the previous value.
class ScopedRoot {
 public:
  explicit ScopedRoot(std::optional<std::string> root) {
    if (const char* old = getenv("MORVANE_ROOT")) old_ = old;
    if (root) setenv("MORVANE_ROOT", root->c_str(), 1);
    else unsetenv("MORVANE_ROOT");
  }
  ~ScopedRoot() {
    if (old_) setenv("MORVANE_ROOT", old_->c_str(), 1);
    else unsetenv("MORVANE_ROOT");
  }
  ScopedRoot(const ScopedRoot&) = delete;
  ScopedRoot& operator=(const ScopedRoot&) = delete;

 private:
  std::optional<std::string> old_;
};

// A fresh node directory for the life of the object, and its layout. Code
// under test takes the layout; ScopedRoot is only for child programs.
class TempRoot {
 public:
  const std::filesystem::path& dir() const { return dir_.path(); }
  const core::env::NodeLayout& layout() const { return layout_; }

 private:
  TempDir dir_;
  core::env::NodeLayout layout_ = core::env::NodeLayout::under(dir_.path());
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

}  // namespace morvane::testing
