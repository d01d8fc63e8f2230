/*
 * Runs real programs such as /bin/sh and /bin/sleep through the process functions and checks their
 * output, exit and signal results. The text tests need no child, since two small helpers build the
 * ChildExit values directly. The session key test works on one path in a temporary directory, and
 * its steps depend on each other: each leaves a file, a link or nothing there for the next.
 */
#include "cli/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "cli/session_key.h"
#include "cli/test_support.h"
#include "core/error.h"

namespace morvane::cli {
namespace {

ChildExit code(int c) {
  ChildExit e;
  e.code = c;
  return e;
}
ChildExit signalled(int sig, bool core = false) {
  ChildExit e;
  e.signal = sig;
  e.core_dumped = core;
  return e;
}

TEST(Process, ExitTexts) {
  EXPECT_EQ(exit_code_text(code(3)), "Some(3)");
  EXPECT_EQ(exit_code_text(signalled(9)), "None");
  EXPECT_EQ(exit_status_text(code(0)), "exit status: 0");
  EXPECT_EQ(exit_status_text(signalled(9)), "signal: 9 (SIGKILL)");
  EXPECT_EQ(exit_status_text(signalled(6, true)), "signal: 6 (SIGABRT) (core dumped)");
}

TEST(Process, RunsByArgumentVectorWithAddedVariablesAndNewSession) {
  testing::TempDir dir;
  const auto out = dir.path() / "out";
  // Arguments reach the program as they are: no shell splits or expands them.
  const auto captured = run_capture(morvane::testing::real_env(), {"/bin/sh", "-c", "printf '%s|' \"$1\"", "sh", "a b;$(echo no)"});
  ASSERT_TRUE(captured);
  EXPECT_TRUE(captured->exit.success());
  // The format puts a '|' behind the argument, so the text before it is what the program received.
  // Had a shell expanded it, "a b;no" would stand here.
  EXPECT_EQ(captured->out.substr(0, captured->out.find('|')), "a b;$(echo no)");

  // The script's last command decides its exit status: it compares the session id with the shell's
  // own pid, which are equal only for a session leader. The variable goes to a file because this
  // child's output is not captured.
  ChildOptions child{
      .argv = {"/bin/sh", "-c", "echo \"$X\" > \"$1\"; [ \"$(ps -o sid= -p $$ | tr -d ' ')\" = $$ ]", "sh",
               out.string()},
      .env_add = {{"X", "added"}},
      .new_session = true};
  const pid_t pid = spawn_child(morvane::testing::real_env(), child);
  // The wait also ensures the file is fully written before it is read below.
  EXPECT_TRUE(wait_child(pid).success());  // it leads its own session
  std::ifstream f(out);
  std::string line;
  std::getline(f, line);
  EXPECT_EQ(line, "added");
}

TEST(Process, MissingProgramsAndSignals) {
  EXPECT_FALSE(run_program(morvane::testing::real_env(), {"morvane-no-such-program"}));
  // spawn_child lets the start failure through, which run_program above turned into nothing.
  EXPECT_THROW(spawn_child(morvane::testing::real_env(), ChildOptions{.argv = {"/nonexistent/prog"}}), std::system_error);
  const pid_t pid = spawn_child(morvane::testing::real_env(), ChildOptions{.argv = {"/bin/sleep", "30"}});
  // The sleep far outlasts this look. As nothing is returned, the child is not reaped and the pid
  // is still good for the kill and the wait.
  EXPECT_FALSE(poll_child(pid));
  ::kill(pid, SIGKILL);
  const auto exit = wait_child(pid);
  EXPECT_EQ(exit.signal, SIGKILL);
  EXPECT_FALSE(exit.success());
}

TEST(SessionKey, ExclusiveOwnerReadOnlyNoLineEnd) {
  testing::TempDir dir;
  const auto file = dir.path() / "session.key";
  const std::string hex(64, 'a');
  create_session_key(file, hex, "Writing x");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The process umask may take bits from 0400, so the expectation does the same. umask can only be
  // read by setting it, hence the second call that puts it back.
  EXPECT_EQ(st.st_mode & 07777, 0400u & ~[] { mode_t m = umask(0); umask(m); return m; }());
  std::ifstream f(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), hex);
  // Never through an existing file or link.
  try {
    create_session_key(file, hex, "Writing x");
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(core::error_chain(e).at(0), "Writing x");
  }
  remove_old_session_key(file);
  remove_old_session_key(file);  // already gone: fine
  std::filesystem::create_symlink(dir.path() / "elsewhere", file);
  EXPECT_ANY_THROW(create_session_key(file, hex, "Writing x"));
  // Following the dangling link would have created its target.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere"));
  // Removes the link itself, so that the name is free for the next write.
  std::filesystem::remove(file);

  // A writer killed before its link leaves only the temporary file, never a
  // short session.key; the next writer replaces it and leaves none behind.
  const auto temp = dir.path() / "session.key.tmp";
  { std::ofstream(temp) << "abc"; }
  create_session_key(file, hex, "Writing x");
  std::ifstream again(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), hex);
  EXPECT_FALSE(std::filesystem::exists(temp));
}

}  // namespace
}  // namespace morvane::cli
