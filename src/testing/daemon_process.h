// A built morvane-daemon run as a child process under its own temporary
// MORVANE_ROOT on free loopback ports, driven over plain HTTP/1.1 sockets.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace morvane::testing {

struct HttpReply {
  int status = 0;
  std::string body;
};

// One request with "Connection: close"; a bearer header when `token` is not empty.
std::string request_text(const std::string& method, const std::string& path,
                         const std::string& token, const std::string& body = {},
                         bool json = false);

// Reads one response of a Connection: close exchange and closes `fd`.
HttpReply read_reply(int fd);

// What a test daemon's config.conf sets apart from the daemon's defaults.
struct TestConfig {
  // The body of the discovery section. The default turns local discovery off
  // and leaves the STUN server list empty, so a test daemon never sends a
  // datagram off this machine.
  std::string discovery = "scan_mode = \"disabled\"\nauto_add = false\nstun_servers = []\n";
  size_t data_shards = 10;
  size_t parity_shards = 4;
  size_t chunk_size_bytes = 4194304;
  uint64_t connection_timeout_secs = 10;
  uint64_t check_interval_secs = 30;
};

// The config.conf a test daemon starts from.
std::string test_config_text(const TestConfig& config = {});

// A field of /proc/{pid}/status counted in KiB ("VmRSS", "VmHWM"); 0 when
// it cannot be read.
uint64_t proc_status_kib(pid_t pid, const std::string& field);

class DaemonProcess {
 public:
  explicit DaemonProcess(std::string program);
  // Kills the daemon when it still runs and removes its root.
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  // Starts the daemon (NO_COLOR set, output in stdout.txt and stderr.txt under
  // the root, config.conf written from `config_text` when it is missing) and
  // waits for its start-up line; reads the API token.
  void start();
  // start() in two steps, so that several daemons can start at once: the
  // process, then the wait for its start-up line and the token.
  void launch();
  void wait_started();
  // One request over a fresh connection; the daemon's token unless given.
  HttpReply call(const std::string& method, const std::string& path, const std::string& body = {},
                 bool json = false, std::optional<std::string> token = std::nullopt);
  // The node's peer id as GET /status reports it; empty when it has none.
  std::string peer_id();
  // Waits up to 30 s for the process to end: its exit status, or -1 (still
  // running, or ended by a signal; exit_text() says which).
  int wait_exit();
  // How the last wait_exit() ended: "exit status N", "killed by signal N
  // (NAME)", or, while the daemon still runs, what each of its threads waits
  // on (/proc wchan and state) and, when gdb is installed, their stacks.
  std::string exit_text() const;
  // Sends `sig` to the running daemon; nothing when it does not run.
  void send_signal(int sig);
  // SIGKILL, then reaps it; its root stays for a later start().
  void kill_now();
  bool running() const { return pid_ > 0; }

  const std::filesystem::path& root() const { return root_; }
  pid_t pid() const { return pid_; }
  uint16_t api_port() const { return api_port_; }
  uint16_t p2p_port() const { return p2p_port_; }
  const std::string& token() const { return token_; }

  std::string config_text = test_config_text();
  // Set before start(): the daemon runs inside this network namespace (an
  // `ip netns` name) with its peer listener on `listen_host`, and call()
  // reaches its API from inside the namespace.
  std::string netns;
  std::string listen_host = "127.0.0.1";
  // How long call() waits for an answer to arrive.
  std::chrono::seconds reply_bound{10};

 private:
  std::string program_;
  std::filesystem::path root_;
  uint16_t api_port_ = 0, p2p_port_ = 0;
  pid_t pid_ = -1;
  int last_status_ = -1;  // raw waitpid status of the last reaped run
  std::string token_;
};

}  // namespace morvane::testing
