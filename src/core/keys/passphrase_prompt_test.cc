#include "core/keys/passphrase_prompt.h"

#include "core/error.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <future>

namespace morvane::core {
namespace {

class Pty : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
  }
  void TearDown() override {
    ::close(master_);
    ::close(slave_);
  }
  bool echo_on() const {
    struct termios t {};
    tcgetattr(slave_, &t);
    return (t.c_lflag & ECHO) != 0;
  }
  std::string drain_master() {
    std::string out;
    char buf[256];
    // The prompt is written before reading starts; the slave end is still
    // open, so read what is there without blocking.
    int flags = fcntl(master_, F_GETFL);
    fcntl(master_, F_SETFL, flags | O_NONBLOCK);
    for (;;) {
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    fcntl(master_, F_SETFL, flags);
    return out;
  }
  int master_ = -1;
  int slave_ = -1;
};

TEST_F(Pty, ReadsLineWithoutEchoAndRestoresTerminal) {
  ASSERT_TRUE(echo_on());
  auto result = std::async(std::launch::async,
                           [&] { return read_passphrase_from(slave_, "pass: "); });
  // Typed only after echo went off, so nothing can be echoed.
  while (echo_on()) usleep(1000);
  ASSERT_EQ(::write(master_, "s3cret words\n", 13), 13);
  const SecretString got = result.get();
  EXPECT_EQ(got.view(), "s3cret words");
  EXPECT_TRUE(echo_on());
  const auto shown = drain_master();
  EXPECT_NE(shown.find("pass: "), std::string::npos);
  EXPECT_EQ(shown.find("s3cret"), std::string::npos);
}

TEST_F(Pty, EndOfInputIsAnErrorAndRestoresTerminal) {
  auto result = std::async(std::launch::async, [&] { return read_passphrase_from(slave_, ""); });
  while (echo_on()) usleep(1000);
  const char eof = 4;  // VEOF at the start of a line
  ASSERT_EQ(::write(master_, &eof, 1), 1);
  EXPECT_THROW(result.get(), Error);
  EXPECT_TRUE(echo_on());
}

TEST_F(Pty, InterruptRestoresTerminalThenEndsProcess) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    read_passphrase_from(slave_, "pass: ");
    _exit(0);
  }
  while (echo_on()) usleep(1000);
  ASSERT_EQ(kill(child, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_TRUE(echo_on());
}

TEST_F(Pty, StopAndContinueKeepsPromptGoing) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Its own process group, so the stop is not discarded as it would be for
    // an orphaned group.
    setpgid(0, 0);
    const auto got = read_passphrase_from(slave_, "");
    _exit(got.view() == "after stop" ? 0 : 1);
  }
  while (echo_on()) usleep(1000);
  ASSERT_EQ(kill(child, SIGTSTP), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
  ASSERT_TRUE(WIFSTOPPED(status));
  EXPECT_TRUE(echo_on());  // the shell gets a sane terminal back while stopped
  ASSERT_EQ(kill(child, SIGCONT), 0);
  while (echo_on()) usleep(1000);
  ASSERT_EQ(::write(master_, "after stop\n", 11), 11);
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(echo_on());
}

TEST(SecretString, MoveLeavesSourceEmptyAndGrowthKeepsText) {
  SecretString a;
  for (int i = 0; i < 1000; ++i) a.push_back(static_cast<char>('a' + i % 26));
  EXPECT_EQ(a.size(), 1000u);
  SecretString b(std::move(a));
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.size(), 1000u);
  EXPECT_EQ(b.view().substr(0, 3), "abc");
  b.wipe();
  EXPECT_TRUE(b.empty());
}

}  // namespace
}  // namespace morvane::core
