/*
 * Starts a helper program and polls for its end until a deadline, then kills it. The unmount
 * functions differ only in their arguments and program list; both go through one loop that tries
 * programs in turn and hands the first started pid to the bounded wait.
 */
#include "core/env/child.h"

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <thread>

#include "core/env/env.h"

namespace morvane::core::env {
namespace {

// The child's status once it has ended; nothing while it runs.
std::optional<int> reap_if_ended(pid_t pid, bool wait) {
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, wait ? 0 : WNOHANG);
    if (r == pid) return status;
    // Zero comes back only under WNOHANG, so a call with `wait` set either returns a status or
    // throws.
    if (r == 0) return std::nullopt;
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
  }
}

Result<int, std::error_code> run_first_of(const std::vector<std::string>& programs,
                                          const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  std::error_code start_error;
  for (const auto& program : programs) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = -1;
    try {
      pid = default_env().spawn({.argv = std::move(argv)});
    } catch (const std::system_error& e) {
      start_error = e.code();
      continue;  // not installed: the next one may be
    }
    // This stands outside the try, so a failed wait reaches the caller instead of starting the
    // next program.
    return success<int, std::error_code>(wait_child_within(pid, timeout));
  }
  return failure<int, std::error_code>(start_error);
}

}  // namespace

int wait_child_within(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Short looks first: most helpers end within a few milliseconds.
  std::chrono::milliseconds pause{1};
  for (;;) {
    if (auto status = reap_if_ended(pid, false)) return *status;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // Pauses run 1, 2, 4, 8, 16, 32, then 50 ms; the last is cut to the time left, so a 200 ms
    // timeout is not overslept by a full pause.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds{50});
  }
  ::kill(pid, SIGKILL);  // ours and not yet reaped: the pid cannot be anyone else's
  // A child that ended by itself just before the kill still reports its own exit status here.
  return *reap_if_ended(pid, true);
}

Result<int, std::error_code> run_unmount_helper(const std::string& mountpoint, std::chrono::milliseconds timeout,
                                                const std::vector<std::string>& programs) {
  return run_first_of(programs, {"-u", mountpoint}, timeout);
}

Result<int, std::error_code> run_lazy_unmount_helper(const std::string& mountpoint,
                                                     std::chrono::milliseconds timeout) {
  return run_first_of({"fusermount3", "fusermount"}, {"-u", "-z", mountpoint}, timeout);
}

}  // namespace morvane::core::env
