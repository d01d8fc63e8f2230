#include "core/keys/passphrase_prompt.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <system_error>

#include "core/bytes.h"
#include "core/error.h"

namespace morvane::core {

SecretString::SecretString(std::string_view text) {
  text_.reserve(text.size());
  text_.assign(text);
}

SecretString::SecretString(SecretString&& other) noexcept {
  text_.reserve(other.text_.size());
  text_.assign(other.text_);
  other.wipe();
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    wipe();
    text_.reserve(other.text_.size());
    text_.assign(other.text_);
    other.wipe();
  }
  return *this;
}

void SecretString::push_back(char c) {
  if (text_.size() == text_.capacity()) {
    std::string bigger;
    bigger.reserve(text_.capacity() < 64 ? 128 : text_.capacity() * 2);
    bigger.assign(text_);
    wipe();
    text_.swap(bigger);
  }
  text_.push_back(c);
}

void SecretString::pop_back() {
  text_.back() = '\0';
  text_.pop_back();
}

void SecretString::wipe() {
  // Growing to the capacity stays within the buffer and lets us clear bytes
  // beyond the current length that earlier contents may have left there.
  text_.resize(text_.capacity());
  secure_zero(text_.data(), text_.size());
  text_.clear();
}

namespace {

constexpr std::array<int, 4> kSignals = {SIGINT, SIGTERM, SIGTSTP, SIGQUIT};

// State the signal handler needs; only touched while g_prompt_lock is held
// and written before the handlers are installed.
std::mutex g_prompt_lock;
int g_tty_fd = -1;
struct termios g_saved {};
struct termios g_quiet {};
std::array<struct sigaction, kSignals.size()> g_old_actions{};

size_t signal_index(int sig) {
  for (size_t i = 0; i < kSignals.size(); ++i)
    if (kSignals[i] == sig) return i;
  return 0;
}

// Puts the terminal back, lets the signal take its usual course with the
// previous disposition, and after a stop (SIGTSTP) turns echo off again.
extern "C" void on_prompt_signal(int sig) {
  const int saved_errno = errno;
  tcsetattr(g_tty_fd, TCSANOW, &g_saved);
  const size_t i = signal_index(sig);
  sigaction(sig, &g_old_actions[i], nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  // The signal is blocked while its handler runs; unblock it so the re-raised
  // one is delivered now.
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  // Only reached when the signal did not end the process (a stop, or a
  // previous handler that returned): resume the prompt.
  struct sigaction ours {};
  ours.sa_handler = on_prompt_signal;
  sigemptyset(&ours.sa_mask);
  sigaction(sig, &ours, nullptr);
  tcsetattr(g_tty_fd, TCSANOW, &g_quiet);
  errno = saved_errno;
}

void install_handlers() {
  struct sigaction ours {};
  ours.sa_handler = on_prompt_signal;
  sigemptyset(&ours.sa_mask);
  for (size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &ours, &g_old_actions[i]);
}

void restore_handlers() {
  for (size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &g_old_actions[i], nullptr);
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // The prompt is a courtesy; reading can still go on.
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { ::close(fd_); }
 private:
  int fd_;
};

}  // namespace

SecretString read_passphrase_from(int fd, std::string_view prompt) {
  std::lock_guard lock(g_prompt_lock);
  struct termios saved {};
  const bool is_tty = tcgetattr(fd, &saved) == 0;
  if (is_tty) {
    g_tty_fd = fd;
    g_saved = saved;
    g_quiet = saved;
    g_quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    g_quiet.c_lflag |= ECHONL;  // Enter still moves to a new line
    install_handlers();
    if (tcsetattr(fd, TCSANOW, &g_quiet) != 0) {
      const int err = errno;
      restore_handlers();
      throw std::system_error(err, std::generic_category(), "Disabling terminal echo");
    }
  }
  // Runs on every way out, exceptions included.
  struct Restore {
    bool active;
    int fd;
    const struct termios& saved;
    ~Restore() {
      if (!active) return;
      tcsetattr(fd, TCSANOW, &saved);
      restore_handlers();
    }
  } restore{is_tty, fd, saved};

  write_all(fd, prompt);
  SecretString line;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "Reading from the terminal");
    }
    if (n == 0) {
      if (line.empty()) throw Error("unexpected end of input");
      break;
    }
    if (c == '\n') break;
    line.push_back(c);
    c = 0;
  }
  return line;
}

SecretString read_passphrase(std::string_view prompt) {
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "Opening /dev/tty");
  FdCloser closer(fd);
  return read_passphrase_from(fd, prompt);
}

}  // namespace morvane::core
