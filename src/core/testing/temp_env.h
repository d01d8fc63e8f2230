// Test helpers: a temporary directory removed afterwards, and a scoped
// MORVANE_ROOT that restores the previous value.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace morvane::core::testing {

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

}  // namespace morvane::core::testing
