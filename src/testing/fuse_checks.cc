/*
 * Starts a FUSE mount program, waits until its mount shows up, and later unmounts it and collects
 * its exit status. The pid from spawn_mount_program() ties the steps together; unmount_and_reap()
 * needs it to be an unreaped child of this process. When the program outlives the limit, the mount
 * namespaces that still hold the mount and the stacks of its threads go to standard error before
 * the final wait.
 */
#include "testing/fuse_checks.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "core/env/child.h"

namespace morvane::testing {

using Clock = std::chrono::steady_clock;

pid_t spawn_mount_program(const std::string& binary, const std::filesystem::path& mountpoint,
                          const std::string& api_url, const std::filesystem::path& root, int output_fd,
                          const std::vector<std::string>& extra_env) {
  const std::string mp = mountpoint.string();
  // The environment is built from nothing instead of inherited, so the outcome does not depend on
  // the variables of whoever runs the test.
  std::vector<std::string> env_text = {"MORVANE_SESSION_READY=1", "MORVANE_ROOT=" + root.string(), "NO_COLOR=1",
                                       "PATH=/usr/bin:/bin"};
  env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
  // The pointers borrow from strings that outlive the spawn. The casts only satisfy the signature;
  // posix_spawn does not write through them.
  std::vector<char*> argv = {const_cast<char*>(binary.c_str()), const_cast<char*>("--mountpoint"),
                             const_cast<char*>(mp.c_str()), const_cast<char*>("--api"),
                             const_cast<char*>(api_url.c_str()), nullptr};
  std::vector<char*> envp;
  // Pointers are taken only once env_text is complete, as growing the vector would move its
  // strings and leave them dangling.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With a negative output_fd the child writes to this process's own output.
  if (output_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, output_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output_fd, STDERR_FILENO);
  }
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number, so a nonzero rc means that there is no child to wait
  // for.
  return rc == 0 ? pid : -1;
}

bool wait_mounted(const std::filesystem::path& dir, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!mounted_at(dir)) {
    // The mount is looked up before the clock, so even a limit of 0 checks once.
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

namespace {

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The first line of a short file, without its newline.
std::string file_line(const std::filesystem::path& path) {
  std::string text = file_text(path);
  // Some /proc files, such as wchan, have no newline; find then gives npos and the whole text
  // stays.
  return text.substr(0, text.find('\n'));
}

// What a shell command prints, standard error included.
std::string command_output(const std::string& cmd) {
  std::string out;
  // The redirection is appended to the text, so in a chain of commands it would cover the last one
  // only. The shell parses cmd, so the caller has to quote it.
  FILE* pipe = ::popen((cmd + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

// Other mount namespaces that still hold a copy of the mount on `dir` (made
// when a program unshared its mounts while it was mounted): each keeps the
// filesystem, and so its program's session, alive after the unmount here.
std::string namespaces_holding(const std::filesystem::path& dir) {
  std::ostringstream out;
  std::set<std::string> seen;
  std::error_code ec;
  const std::string own = std::filesystem::read_symlink("/proc/self/ns/mnt", ec).string();
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = proc.path().filename().string();
    // Only the directories with all-digit names in /proc are processes.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    const std::string ns = std::filesystem::read_symlink(proc.path() / "ns/mnt", link_ec).string();
    // Processes that have ended or may not be inspected are passed over. Many processes share one
    // namespace, so seen lets each be reported once, by the first process found in it.
    if (link_ec || ns == own || !seen.insert(ns).second) continue;
    std::istringstream mounts(file_text(proc.path() / "mountinfo"));
    // mountinfo puts the mount point between spaces and the filesystem type after " - ". The
    // spaces keep /tmp/mnt from matching /tmp/mnt2, and the open end of " - fuse" also takes in
    // types such as fuse.name.
    for (std::string line; std::getline(mounts, line);)
      if (line.find(" " + dir.string() + " ") != std::string::npos && line.find(" - fuse") != std::string::npos)
        out << "mount namespace " << ns << " (process " << pid << ": " << file_line(proc.path() / "comm")
            << ") still holds the mount\n";
  }
  return out.str();
}

}  // namespace

std::string thread_stacks(pid_t pid) {
  std::ostringstream out;
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(proc / "task", ec)) {
    out << "thread " << task.path().filename().string() << " (" << file_line(task.path() / "comm")
        << ") state: ";
    const std::string status = file_text(task.path() / "status");
    const size_t state = status.find("State:");
    // "State:" and the tab after it make 7 characters, so "State:\tS (sleeping)" gives "S
    // (sleeping)". The kernel stack is normally readable by root only; a file that cannot be
    // opened adds nothing.
    out << (state == std::string::npos ? "?" : status.substr(state + 7, status.find('\n', state) - state - 7))
        << ", waits in " << file_line(task.path() / "wchan") << "\n" << file_text(task.path() / "stack");
  }
  // Requests the kernel's FUSE connections still wait on.
  for (const auto& conn : std::filesystem::directory_iterator("/sys/fs/fuse/connections", ec))
    out << "fuse connection " << conn.path().filename().string() << ": " << file_line(conn.path() / "waiting")
        << " requests waiting\n";
  // The program's own frames, where a debugger is installed; bounded, as the
  // program may be stuck in a way that holds the debugger too.
  if (std::filesystem::exists("/usr/bin/gdb"))
    out << command_output("timeout 20 gdb -p " + std::to_string(pid) +
                          " -batch -nx -ex 'set pagination off' -ex 'thread apply all bt'");
  return out.str();
}

int unmount_and_reap(const std::filesystem::path& mountpoint, pid_t pid, std::chrono::seconds limit) {
  // The quotes keep a path with spaces a single argument for the shell.
  const std::string cmd = "fusermount3 -u '" + mountpoint.string() + "'";
  const auto started = Clock::now();
  const int plain = std::system(cmd.c_str());
  // Taken before the lazy attempt, so the time in the report is that of the plain unmount alone.
  const auto unmounted = Clock::now();
  // A plain unmount fails while something still uses the mount. The lazy one detaches it from the
  // tree at once and lets the filesystem go when its last user does.
  if (plain != 0) std::system(("fusermount3 -u -z '" + mountpoint.string() + "'").c_str());
  // The limit counts from here, so a slow unmount does not eat into the program's time to exit.
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    // A death by signal is reported the way shells do it: SIGKILL, number 9, gives 137.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // An error other than an interruption, such as a pid that is no longer a child of this
    // process, will not pass with waiting.
    if (r < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Still running: what it waits on goes to the test's output before it is killed.
  const auto ms = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  std::cerr << "mount program " << pid << " still running " << limit.count()
            << " s after the unmount of " << mountpoint.string() << " (fusermount3 -u "
            << (plain == 0 ? "succeeded" : "failed, then lazily") << " in " << ms(unmounted - started)
            << " ms; " << (mounted_at(mountpoint) ? "still" : "no longer") << " in the mount table)\n"
            << namespaces_holding(mountpoint) << thread_stacks(pid) << std::flush;
  // The program has used up its time, so this wait grants none. It comes after the report because
  // the /proc entries read there vanish once the program is reaped.
  return core::env::wait_child_within(pid, std::chrono::seconds(0));
}

}  // namespace morvane::testing
