// Waiting for child programs with a bound, and the unmount helper run that
// the client and the mount program share.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/result.h"

namespace morvane::core::env {

// How long an unmount helper may take before it is given up on. Unmounting
// is quick even when it fails (a busy mount answers at once); one that does
// not end is stuck on a mount nobody serves.
inline constexpr std::chrono::seconds kUnmountTimeout{30};

// Waits for the child to end, at most `timeout`. One still running then is
// killed (SIGKILL) and reaped, so its status shows that signal. Answers the
// wait status. Throws std::system_error when the wait fails.
int wait_child_within(pid_t pid, std::chrono::milliseconds timeout);

// Runs the first of `programs` that can be started with the arguments `-u`
// and the mount point, with the caller's standard streams, and waits for it
// within `timeout` as wait_child_within does. A program that started and
// failed is the answer; the next is tried only when one cannot be started at
// all. Answers the wait status, or, when none could be started, why the last
// one could not.
Result<int, std::error_code> run_unmount_helper(
    const std::string& mountpoint, std::chrono::milliseconds timeout = kUnmountTimeout,
    const std::vector<std::string>& programs = {"fusermount3", "fusermount"});

// As run_unmount_helper, with the lazy option (`-z`): a mount that programs
// still use is detached at once and goes when they let go of it.
Result<int, std::error_code> run_lazy_unmount_helper(const std::string& mountpoint,
                                                     std::chrono::milliseconds timeout = kUnmountTimeout);

}  // namespace morvane::core::env
