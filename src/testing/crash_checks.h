// Checks that a write through a FaultInjectionEnv is crash-safe: whatever
// step it is cut at, or whichever call fails, the file holds the old or the
// new content after a crash, and a write that returned survives it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "core/env/fault_env.h"

namespace morvane::testing {

struct CrashSafeWrite {
  // Puts the old content in place, durably (through the real env).
  std::function<void()> prepare;
  // The write under test, through the fault env; throws on failure.
  std::function<void()> write;
  // The file's content on disk now; nothing when it is absent.
  std::function<std::optional<std::string>()> read;
  std::optional<std::string> old_content;
  std::string new_content;
};

// Cuts the write after each of its calls in turn, crashes and checks the
// content; then fails each kind of call that makes data durable and checks
// that the failure is reported and the old content stays.
inline void expect_crash_safe(core::env::FaultInjectionEnv& env, const CrashSafeWrite& w) {
  using Op = core::env::FaultInjectionEnv::Op;
  w.prepare();
  const int before = env.total_calls();
  w.write();
  const int steps = env.total_calls() - before;
  env.crash();
  EXPECT_EQ(w.read(), w.new_content) << "an acknowledged write was lost";
  for (int k = 0; k < steps; ++k) {
    SCOPED_TRACE("cut after step " + std::to_string(k));
    w.prepare();
    env.stop_after(k);
    EXPECT_THROW(w.write(), std::exception);
    env.crash();
    const auto got = w.read();
    EXPECT_TRUE(got == w.old_content || got == std::optional<std::string>(w.new_content))
        << "torn: " << got.value_or("<none>").size() << " bytes";
  }
  for (const Op op : {Op::Open, Op::Write, Op::Sync, Op::Close, Op::Rename, Op::SyncDir}) {
    for (const int err : {EIO, ENOSPC}) {
      SCOPED_TRACE("failing op " + std::to_string(static_cast<int>(op)) + " with " +
                   std::to_string(err));
      w.prepare();
      env.fail_nth(op, 1, err);
      EXPECT_THROW(w.write(), std::exception) << "a failure was reported as success";
      env.clear_faults();
      // Nothing short under the name, before or after a crash.
      const auto now = w.read();
      EXPECT_TRUE(now == w.old_content || (op == Op::SyncDir && now == w.new_content));
      env.crash();
      EXPECT_EQ(w.read(), w.old_content);
    }
  }
}

}  // namespace morvane::testing
