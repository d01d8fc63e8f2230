/*
 * Runs a daemon binary as a child process and talks to it over plain sockets. The constructor
 * picks a fresh root and two ports, launch() forks, and wait_started() polls the child's output
 * file before it reads the token that call() sends by default. The methods share pid_: it is
 * positive while a child is still to be reaped and goes back to -1 once wait_started(),
 * wait_exit() or kill_now() has reaped it. Settings such as config_text, netns and listen_host are
 * read in launch(), so they have to be set before it.
 */
#include "testing/daemon_process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "testing/netns.h"
#include "testing/ports.h"
#include "testing/run_program.h"
#include "testing/temp_root.h"

namespace morvane::testing {

namespace fs = std::filesystem;

std::string request_text(const std::string& method, const std::string& path,
                         const std::string& token, const std::string& body, bool json) {
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
  if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
  if (json) req += "Content-Type: application/json\r\n";
  // A POST states its length even when the body is empty ("Content-Length: 0"), so the server
  // knows that nothing follows. A GET without a body leaves the header out.
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return req + "\r\n" + body;
}

HttpReply read_reply(int fd) {
  std::string raw;
  char buf[4096];
  // The end of the stream marks the end of the reply, which is why requests ask for Connection:
  // close. An error or the receive time-out ends the loop too, and whatever came by then is
  // parsed.
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<size_t>(n));
  ::close(fd);
  HttpReply r;
  // "HTTP/1.1 " is 9 characters long, so the code starts at offset 9: "HTTP/1.1 204 No Content"
  // gives 204. With 12 bytes or fewer the status stays 0, which callers can take as no answer.
  if (raw.size() > 12) r.status = std::atoi(raw.c_str() + 9);
  auto sep = raw.find("\r\n\r\n");
  if (sep != std::string::npos) r.body = raw.substr(sep + 4);
  return r;
}

uint64_t proc_status_kib(pid_t pid, const std::string& field) {
  const std::string status = read_text("/proc/" + std::to_string(pid) + "/status");
  // The newline in front and the colon behind make this match a whole field name, not a part of a
  // longer one.
  const auto at = status.find("\n" + field + ":");
  if (at == std::string::npos) return 0;
  // The offset skips the newline, the name and the colon. strtoull then passes over the blanks and
  // stops at the unit, so "VmRSS:   1234 kB" gives 1234.
  return std::strtoull(status.c_str() + at + field.size() + 2, nullptr, 10);
}

std::string test_config_text(const TestConfig& c) {
  // The ports in this text are the same for each daemon; launch() passes the instance's own ports
  // as arguments. The discovery text is pasted in last, unchanged, so it has to be valid config
  // lines.
  return "[node]\npeer_id = \"unknown\"\nlisten_host = \"0.0.0.0\"\nlisten_port = 7474\n"
         "api_host = \"127.0.0.1\"\napi_port = 7475\n\n"
         "[storage]\ncontributed_gb = 10\n\n"
         "[mount]\nmountpoint = \"/mnt/morvane\"\ncache_mb = 256\nfuse_allow_other = false\n\n"
         "[crypto]\nargon2_memory_kb = 65536\nargon2_iterations = 3\nargon2_parallelism = 4\n\n"
         "[erasure]\ndata_shards = " + std::to_string(c.data_shards) +
         "\nparity_shards = " + std::to_string(c.parity_shards) +
         "\n\n[network]\nchunk_size_bytes = " + std::to_string(c.chunk_size_bytes) +
         "\nconnection_timeout_secs = " + std::to_string(c.connection_timeout_secs) +
         "\ncheck_interval_secs = " + std::to_string(c.check_interval_secs) + "\n\n[discovery]\n" +
         c.discovery;
}

DaemonProcess::DaemonProcess(std::string program) : program_(std::move(program)) {
  // The pid keeps test processes apart and the counter keeps instances within one process apart:
  // pid 4321 uses morvane-e2e-4321-0, then morvane-e2e-4321-1.
  static std::atomic<int> counter{0};
  root_ = fs::temp_directory_path() /
          ("morvane-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  fs::remove_all(root_);
  fs::create_directories(root_);
  // Chosen once per object, so a daemon started again after kill_now() gets the same ports.
  api_port_ = free_port();
  p2p_port_ = free_port();
}

DaemonProcess::~DaemonProcess() {
  kill_now();
  // A destructor must not throw, so a failed removal is dropped into ec. The daemon is killed
  // first, or it could still write under the root while it is being removed.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void DaemonProcess::launch() {
  const std::string listen = listen_host + ":" + std::to_string(p2p_port_);
  const std::string api = "127.0.0.1:" + std::to_string(api_port_);
  const std::string out = (root_ / "stdout.txt").string();
  const std::string err = (root_ / "stderr.txt").string();
  fs::remove(out);  // a previous run's start-up line must not count
  const fs::path config = root_ / "config" / "config.conf";
  // A restart keeps the file that is there, with any edits made to it. A config_text changed after
  // the first launch therefore has no effect until the file is removed.
  if (!fs::exists(config)) {
    fs::create_directories(config.parent_path());
    write_text(config, config_text);
  }
  const std::string netns_path = "/var/run/netns/" + netns;
  std::fflush(nullptr);  // or the child writes out our pending output again
  pid_ = ::fork();
  // The child must not return into the test program: this branch ends in exec or in _exit, which
  // skips the parent's exit handlers.
  if (pid_ == 0) {
    ::setenv("MORVANE_ROOT", root_.c_str(), 1);
    ::setenv("NO_COLOR", "1", 1);
    std::freopen(out.c_str(), "w", stdout);
    std::freopen(err.c_str(), "w", stderr);
    // Only the network namespace is entered (not `ip netns exec`, which also
    // makes a mount namespace): a copy of the host's mounts would hold every
    // FUSE mount of a test running meanwhile, and keep it alive after its
    // unmount for as long as this daemon runs.
    if (!netns.empty()) {
      const int fd = ::open(netns_path.c_str(), O_RDONLY | O_CLOEXEC);
      // The namespace is joined before the exec because the new program inherits it. Status 126
      // means that this step failed and 127 that the exec did; wait_started() sees either as an
      // early exit.
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) ::_exit(126);
    }
    ::execl(program_.c_str(), "morvane-daemon", "--listen", listen.c_str(), "--api", api.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
}

void DaemonProcess::start() {
  launch();
  wait_started();
}

void DaemonProcess::wait_started() {
  // Ready once the start-up line is out and the token file exists.
  for (int i = 0; i < 600; ++i) {
    // 600 polls with 100 ms between them give the daemon about a minute.
    if (read_text(root_ / "stdout.txt").find("Daemon started.") != std::string::npos) break;
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      last_status_ = status;
      // FAIL() returns from this function only, so the caller of start() goes on and can find
      // running() false.
      FAIL() << "daemon exited early: " << read_text(root_ / "stderr.txt");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  token_ = read_text(root_ / "identity" / "api_token");
}

HttpReply DaemonProcess::call(const std::string& method, const std::string& path,
                              const std::string& body, bool json,
                              std::optional<std::string> token) {
  // No token means the daemon's own; an empty string given on purpose sends no Authorization
  // header at all.
  const std::string request = request_text(method, path, token.value_or(token_), body, json);
  auto exchange = [&] {
    int fd = connect_to(api_port_);
    if (fd < 0) return HttpReply{};
    // The bound applies to each recv, not to the whole exchange, so a reply that trickles in can
    // take longer.
    const timeval bound{static_cast<time_t>(reply_bound.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    send_all(fd, request);
    return read_reply(fd);
  };
  if (netns.empty()) return exchange();
  HttpReply reply;
  // A socket belongs to the network namespace it was created in, so the connect has to happen
  // inside the closure.
  run_in_netns(netns, [&] { reply = exchange(); });
  return reply;
}

std::string DaemonProcess::peer_id() {
  const std::string body = call("GET", "/status").body;
  // A plain text search: the key with its quotes and colon is 11 characters. In {"peer_id":"ab12"}
  // it is found at 1, the value starts at 12 and the closing quote is at 16, which gives ab12. A
  // null value does not match and gives an empty id.
  const auto at = body.find("\"peer_id\":\"");
  if (at == std::string::npos) return {};
  const auto end = body.find('"', at + 11);
  return end == std::string::npos ? std::string() : body.substr(at + 11, end - at - 11);
}

int DaemonProcess::wait_exit() {
  for (int i = 0; i < 300; ++i) {
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Once reaped, the number can go to another process, so it must not stay around for a later
      // kill().
      pid_ = -1;
      last_status_ = status;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return -1;
}

std::string DaemonProcess::exit_text() const {
  if (pid_ <= 0) {
    if (last_status_ < 0) return "not running";
    if (WIFEXITED(last_status_)) return "exit status " + std::to_string(WEXITSTATUS(last_status_));
    if (WIFSIGNALED(last_status_)) {
      const int sig = WTERMSIG(last_status_);
      const char* name = ::sigabbrev_np(sig);
      // sigabbrev_np gives the name without its SIG prefix, or null for an unknown number: 11
      // reads "killed by signal 11 (SIGSEGV)".
      return "killed by signal " + std::to_string(sig) + " (SIG" + (name ? name : "?") + ")";
    }
    return "ended with status " + std::to_string(last_status_);
  }
  const std::string proc = "/proc/" + std::to_string(pid_);
  std::string out = "still running (pid " + std::to_string(pid_) + "); its threads:\n";
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(proc + "/task", ec)) {
    auto line = [&](const char* file) {
      std::string text = read_text(task.path() / file);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
      return text;
    };
    const std::string stat = line("stat");
    // The state letter follows the name's closing parenthesis.
    const auto close = stat.rfind(')');
    // The last parenthesis counts because a thread name may hold one itself: in "42 (a)b) S 1" the
    // letter two places after it is S.
    const std::string state = close != std::string::npos && close + 2 < stat.size() ? stat.substr(close + 2, 1) : "?";
    out += "  " + task.path().filename().string() + " " + line("comm") + " state " + state + " wchan " +
           line("wchan") + "\n";
  }
  // Stacks, when a debugger is at hand; bounded, so a hung attach cannot
  // hold the test.
  if (fs::exists("/usr/bin/gdb") && fs::exists("/usr/bin/timeout")) {
    // timeout sends SIGTERM after 60 s and SIGKILL 5 s later. -nx keeps gdb's init files out.
    const auto stacks = run_program("/usr/bin/timeout", {"-k", "5", "60", "/usr/bin/gdb", "-nx", "-batch", "-p",
                                                          std::to_string(pid_), "-ex", "thread apply all bt 25"});
    out += "gdb (status " + std::to_string(stacks.status) + "):\n" + stacks.out;
  }
  return out;
}

void DaemonProcess::send_signal(int sig) {
  // The guard matters: kill() with -1 would signal every process this user may signal.
  if (pid_ > 0) ::kill(pid_, sig);
}

void DaemonProcess::kill_now() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace morvane::testing
