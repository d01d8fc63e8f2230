/*
 * Runs a program as a child process and gathers its exit status and output. Both entry points
 * first build the argument and environment vectors, then put the standard streams on temporary
 * files, start the child, reap it and read the files back from their start. The plain run spawns
 * and waits without a time limit. The terminal run forks onto a pseudo-terminal and loops over its
 * master side, collecting prompts, typing answers and watching the deadline.
 */
#include "testing/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stdexcept>

extern char** environ;

namespace morvane::testing {
namespace {

std::string read_all(int fd) {
  // Reads from the descriptor's current offset to end of file; an error other than EINTR ends the
  // loop and keeps what was read so far.
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

namespace {

// The argument and environment vectors of one run, built before any
// fork so the child only calls async-signal-safe functions.
struct Prepared {
  // Owns the text that envp points into. argv points into the caller's strings instead, so those
  // must outlive this object.
  std::vector<std::string> env_text;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

Prepared prepare(const std::string& binary, const std::vector<std::string>& args, const EnvOverrides& vars) {
  Prepared p;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const auto name = entry.substr(0, entry.find('='));
    // Drops inherited entries for every name in `vars`; those with a value are added again below,
    // so an empty optional leaves its name unset.
    if (!vars.count(name)) p.env_text.push_back(entry);
  }
  for (const auto& [k, v] : vars)
    if (v) p.env_text.push_back(k + "=" + *v);
  p.argv.push_back(const_cast<char*>(binary.c_str()));
  for (const auto& a : args) p.argv.push_back(const_cast<char*>(a.c_str()));
  p.argv.push_back(nullptr);
  // Pointers are taken only once env_text is complete: a later push_back could reallocate it and
  // leave them dangling.
  for (auto& e : p.env_text) p.envp.push_back(e.data());
  p.envp.push_back(nullptr);
  return p;
}

// Standard streams as files: a pipe could fill while we wait.
struct StreamFiles {
  FILE* in = tmpfile();
  FILE* out = tmpfile();
  FILE* err = tmpfile();
  explicit StreamFiles(const std::string& stdin_text) {
    if (!in || !out || !err) throw std::runtime_error("tmpfile failed");
    fwrite(stdin_text.data(), 1, stdin_text.size(), in);
    // The text must leave the stdio buffer before the rewind, since the child reads through the
    // descriptor and shares its offset.
    fflush(in);
    lseek(fileno(in), 0, SEEK_SET);
  }
  ~StreamFiles() {
    for (FILE* f : {in, out, err})
      if (f) fclose(f);
  }
  void collect(RunResult& r) const {
    // The child's writes moved the offset shared with this descriptor, so reading without a rewind
    // would start after its output.
    lseek(fileno(out), 0, SEEK_SET);
    lseek(fileno(err), 0, SEEK_SET);
    r.out = read_all(fileno(out));
    r.err = read_all(fileno(err));
  }
};

int exit_status(int status) {
  // A normal exit with 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

RunResult run_program(const std::string& binary, const std::vector<std::string>& args,
                      const EnvOverrides& env, const std::string& stdin_text) {
  Prepared p = prepare(binary, args, env);
  StreamFiles files(stdin_text);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fileno(files.in), 0);
  posix_spawn_file_actions_adddup2(&actions, fileno(files.out), 1);
  posix_spawn_file_actions_adddup2(&actions, fileno(files.err), 2);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, p.argv[0], &actions, nullptr, p.argv.data(), p.envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("spawning " + binary + " failed");
  int status = 0;
  waitpid(pid, &status, 0);
  RunResult result;
  result.status = exit_status(status);
  files.collect(result);
  return result;
}

RunResult run_program_tty(const std::string& binary, const std::vector<std::string>& args,
                          const EnvOverrides& env, const std::vector<TtyStep>& steps,
                          const std::string& stdin_text, int limit_s,
                          std::optional<std::chrono::microseconds> kill_after_steps) {
  Prepared p = prepare(binary, args, env);
  StreamFiles files(stdin_text);
  const int in = fileno(files.in), out = fileno(files.out), err = fileno(files.err);
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    // The pseudo-terminal stays the controlling terminal (/dev/tty).
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execve(p.argv[0], p.argv.data(), p.envp.data());
    // Reached only when execve fails. _exit skips the stdio flushing and exit handlers inherited
    // from the parent; the caller sees status 127.
    _exit(127);
  }
  RunResult result;
  // `seen` is the offset just past the last matched prompt, so a repeated prompt must appear again
  // to match: "PIN:" found at 0 moves it to 4.
  size_t step = 0, seen = 0;
  int status = 0;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
  std::optional<std::chrono::steady_clock::time_point> kill_at;
  for (;;) {
    pollfd pfd{master, POLLIN, 0};
    // Short polls once a kill is due: its moment matters.
    if (::poll(&pfd, 1, kill_at ? 0 : 50) > 0) {
      char buf[1024];
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) result.tty.append(buf, static_cast<size_t>(n));
    }
    if (step < steps.size()) {
      const auto at = result.tty.find(steps[step].expect, seen);
      if (at != std::string::npos) {
        seen = at + steps[step].expect.size();
        const auto& text = steps[step++].send;
        [[maybe_unused]] auto w = ::write(master, text.data(), text.size());
        if (step == steps.size() && kill_after_steps) kill_at = std::chrono::steady_clock::now() + *kill_after_steps;
      }
    }
    // Once the child is reaped its pid may belong to another process, hence the check of `ended`
    // before any signal.
    if (kill_at && !ended && std::chrono::steady_clock::now() >= *kill_at) {
      kill(pid, SIGKILL);
      kill_at.reset();
    }
    if (!ended && waitpid(pid, &status, WNOHANG) == pid) ended = true;
    if (ended && (pfd.revents & POLLIN) == 0) break;  // exited and drained
    if (!ended && std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // Blocks until the killed child is reaped, so `status` holds the signal and the result
      // becomes 137.
      waitpid(pid, &status, 0);
      ended = true;
    }
  }
  ::close(master);
  result.status = exit_status(status);
  files.collect(result);
  return result;
}

}  // namespace morvane::testing
