// A wall clock that tests move by hand: an Env that passes every call to
// another one except now(), which reads the base clock's time at
// construction plus an offset the test advances. It does not move on its
// own, so a test's day boundaries do not depend on how long its steps took. The databases opened through it see the same clock (their
// 'now' comes from the env), so days of background work pass in a moment.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/env/clock.h"
#include "core/env/env.h"

namespace morvane::testing {

class SimClockEnv final : public core::env::Env {
 public:
  explicit SimClockEnv(core::env::Env& base) : base_(base), start_(base.now()) {}

  void advance(std::chrono::seconds by) { offset_secs_ += by.count(); }
  // Whole Unix seconds of the simulated clock.
  int64_t unix_now() { return core::env::unix_seconds(*this); }

  std::chrono::system_clock::time_point now() override {
    return start_ + std::chrono::seconds(offset_secs_.load());
  }

  std::unique_ptr<core::env::File> open(const core::env::path& p, const core::env::OpenOptions& o) override {
    return base_.open(p, o);
  }
  void rename(const core::env::path& from, const core::env::path& to) override { base_.rename(from, to); }
  bool remove(const core::env::path& p) override { return base_.remove(p); }
  bool create_dir(const core::env::path& p, mode_t mode) override { return base_.create_dir(p, mode); }
  void sync_dir(const core::env::path& dir) override { base_.sync_dir(dir); }
  std::unique_ptr<core::env::SyncGroup> begin_sync_group(const core::env::path& within) override {
    return base_.begin_sync_group(within);
  }
  std::vector<std::string> list_dir(const core::env::path& dir) override { return base_.list_dir(dir); }
  std::optional<core::env::FileInfo> stat(const core::env::path& p, bool follow_links) override {
    return base_.stat(p, follow_links);
  }
  void chmod(const core::env::path& p, mode_t mode) override { base_.chmod(p, mode); }
  void random_bytes(std::span<uint8_t> out) override { base_.random_bytes(out); }
  pid_t spawn(const core::env::SpawnOptions& options) override { return base_.spawn(options); }

 private:
  core::env::Env& base_;
  const std::chrono::system_clock::time_point start_;
  std::atomic<int64_t> offset_secs_{0};
};

}  // namespace morvane::testing
