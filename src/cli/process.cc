/*
 * Starts child programs through the Env, waits for them and turns their wait statuses into
 * ChildExit values and message texts. run_program and run_capture both go through spawn_child,
 * wait_child and from_status; they report a failed start as nothing, while a failed wait still
 * throws. A started pid must be waited for exactly once, by wait_child or by a poll_child that
 * returns a value. The second half looks for helper programs in a fixed order of places, and the
 * mount helper is first asked of `which` by way of run_capture.
 */
#include "cli/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/paths.h"


namespace morvane::cli {
namespace {

constexpr size_t kMaxCapture = 64 * 1024;

[[noreturn]] void throw_errno(int err) { throw std::system_error(err, std::generic_category()); }

}  // namespace

// On Linux a status of 0x0300 gives code 3, and 0x0086 gives signal 6 with the core flag. At most
// one of code and signal is set.
ChildExit from_status(int status) {
  ChildExit exit;
  if (WIFEXITED(status)) {
    exit.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    exit.signal = WTERMSIG(status);
    exit.core_dumped = WCOREDUMP(status);
  }
  return exit;
}

pid_t spawn_child(core::env::Env& env, const ChildOptions& options) { return env.spawn(options); }

ChildExit wait_child(pid_t pid) {
  int status = 0;
  // A signal handler in the client can interrupt the wait; giving up then would leave the child
  // unreaped.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw_errno(errno);
  }
  return from_status(status);
}

std::optional<ChildExit> poll_child(pid_t pid) {
  int status = 0;
  const pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r < 0) throw_errno(errno);
  // Zero means the child still runs. Any later return has reaped it, so the pid may belong to
  // another process from then on and must not be waited for again.
  if (r == 0) return std::nullopt;
  return from_status(status);
}

std::optional<ChildExit> run_program(core::env::Env& env, const std::vector<std::string>& argv) {
  pid_t pid = 0;
  try {
    pid = spawn_child(env, ChildOptions{.argv = argv});
  } catch (const std::system_error&) {
    return std::nullopt;  // not installed, or not startable: the caller decides
  }
  return wait_child(pid);
}

std::optional<Captured> run_capture(core::env::Env& env, const std::vector<std::string>& argv) {
  int fds[2];
  // Close-on-exec keeps both ends out of programs started elsewhere meanwhile. A stray copy of the
  // write end would hold back the end of file the loop below waits for.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  pid_t pid = 0;
  try {
    pid = spawn_child(env, ChildOptions{.argv = argv, .stdout_fd = fds[1]});
  } catch (const std::system_error&) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  ::close(fds[1]);
  Captured result;
  char buf[4096];
  // Reading comes before waiting: a child that fills the pipe would block and never exit. The end
  // of file arrives only because the parent's own write end is already closed.
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Keep reading past the limit so the child never blocks on a full pipe.
    if (result.out.size() < kMaxCapture)
      result.out.append(buf, std::min(static_cast<size_t>(n), kMaxCapture - result.out.size()));
  }
  ::close(fds[0]);
  result.exit = wait_child(pid);
  return result;
}

std::string exit_code_text(const ChildExit& exit) {
  return exit.code ? fmt::format("Some({})", *exit.code) : "None";
}

std::string exit_status_text(const ChildExit& exit) {
  if (exit.code) return fmt::format("exit status: {}", *exit.code);
  // Null for a number without a name, such as a real-time signal, which is then shown by number
  // alone.
  const char* abbrev = sigabbrev_np(exit.signal);
  std::string text = abbrev ? fmt::format("signal: {} (SIG{})", exit.signal, abbrev)
                            : fmt::format("signal: {}", exit.signal);
  if (exit.core_dumped) text += " (core dumped)";
  return text;
}

std::optional<std::filesystem::path> own_program_dir() {
  std::error_code ec;
  // If the program file was removed while running, Linux adds " (deleted)" to the link text. That
  // touches only the last component, so the directory stays right.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

}  // namespace morvane::cli

namespace morvane::cli {
namespace {

// Status information can be read (a dangling link cannot).
bool has_status(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// The order of the pushes is the order of preference. An unknown own directory just drops the
// first place.
std::optional<std::string> first_existing(const std::string& name, bool with_sbin) {
  std::vector<std::filesystem::path> places;
  if (const auto dir = own_program_dir()) places.push_back(*dir / name);
  if (with_sbin) places.push_back("/usr/sbin/" + name);
  places.push_back("/usr/lib/morvane/" + name);
  places.push_back("/usr/local/bin/" + name);
  for (const auto& p : places)
    if (has_status(p)) return p.string();
  return std::nullopt;
}

}  // namespace

std::string find_sibling_program(const std::string& name) {
  return first_existing(name, true).value_or(name);
}

std::string find_mount_helper(core::env::Env& env) {
  const std::string name = "mount_morvane";
  if (const auto which = run_capture(env, {"which", name}); which && which->exit.success()) {
    // Invalid UTF-8 would be replaced in the text; a path with it is no path
    // we can name, so such output is skipped like an empty one.
    const std::string_view out = which->out;
    const auto first = out.find_first_not_of(" \t\n\v\f\r");
    if (first != std::string_view::npos && core::is_valid_utf8(out)) {
      // Cuts the line end `which` prints: for "/sbin/mount_morvane\n" first is 0 and last is 18,
      // so 19 characters remain. The result is copied because `out` views a buffer that ends with
      // this block.
      const auto last = out.find_last_not_of(" \t\n\v\f\r");
      return std::string(out.substr(first, last - first + 1));
    }
  }
  return first_existing(name, false).value_or(name);
}

}  // namespace morvane::cli
