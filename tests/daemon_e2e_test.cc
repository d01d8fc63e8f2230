// Starts the built daemon under a temporary MORVANE_ROOT on free loopback
// ports and drives it over HTTP.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_all(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

struct HttpReply {
  int status = 0;
  std::string body;
};

// Reads one response of a Connection: close exchange.
HttpReply read_reply(int fd) {
  std::string raw;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<size_t>(n));
  ::close(fd);
  HttpReply r;
  if (raw.size() > 12) r.status = std::atoi(raw.c_str() + 9);
  auto sep = raw.find("\r\n\r\n");
  if (sep != std::string::npos) r.body = raw.substr(sep + 4);
  return r;
}

std::string request_text(const std::string& method, const std::string& path,
                         const std::string& token, const std::string& body = {},
                         bool json = false) {
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
  if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
  if (json) req += "Content-Type: application/json\r\n";
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return req + "\r\n" + body;
}

class Daemon {
 public:
  Daemon() {
    root_ = fs::temp_directory_path() / ("morvane-e2e-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(counter_++));
    fs::remove_all(root_);
    fs::create_directories(root_);
    api_port_ = free_port();
    p2p_port_ = free_port();
  }
  ~Daemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void start() {
    const std::string listen = "127.0.0.1:" + std::to_string(p2p_port_);
    const std::string api = "127.0.0.1:" + std::to_string(api_port_);
    const std::string out = (root_ / "stdout.txt").string();
    const std::string err = (root_ / "stderr.txt").string();
    fs::remove(out);  // a previous run's start-up line must not count
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("MORVANE_ROOT", root_.c_str(), 1);
      ::setenv("NO_COLOR", "1", 1);
      std::freopen(out.c_str(), "w", stdout);
      std::freopen(err.c_str(), "w", stderr);
      ::execl(MORVANE_DAEMON_PATH, "morvane-daemon", "--listen", listen.c_str(), "--api",
              api.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Ready once the start-up line is out and the token file exists.
    for (int i = 0; i < 600; ++i) {
      if (read_all(root_ / "stdout.txt").find("Daemon started.") != std::string::npos) break;
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        FAIL() << "daemon exited early: " << read_all(root_ / "stderr.txt");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    token_ = read_all(root_ / "identity" / "api_token");
  }

  HttpReply call(const std::string& method, const std::string& path, const std::string& body = {},
                 bool json = false, std::optional<std::string> token = std::nullopt) {
    int fd = connect_to(api_port_);
    if (fd < 0) return {};
    send_all(fd, request_text(method, path, token.value_or(token_), body, json));
    return read_reply(fd);
  }

  // Waits for the process to end; its exit status, or -1.
  int wait_exit() {
    for (int i = 0; i < 300; ++i) {
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return -1;
  }

  const fs::path& root() const { return root_; }
  uint16_t api_port() const { return api_port_; }
  const std::string& token() const { return token_; }

 private:
  static inline int counter_ = 0;
  fs::path root_;
  uint16_t api_port_ = 0, p2p_port_ = 0;
  pid_t pid_ = -1;
  std::string token_;
};

TEST(DaemonEndToEnd, StatusQuotaSessionKeyAndShutdown) {
  Daemon d;
  d.start();
  ASSERT_EQ(d.token().size(), 64u);
  EXPECT_NE(read_all(d.root() / "stdout.txt").find("Daemon started. API: http://127.0.0.1:"),
            std::string::npos);
  // Files start-up leaves behind.
  EXPECT_EQ(read_all(d.root() / "config" / "config.conf").size(), 666u - 7 + 64);
  EXPECT_TRUE(fs::exists(d.root() / "identity" / "identity.conf"));
  EXPECT_NE(read_all(d.root() / "logs" / "daemon.log").find("Starting morvane-daemon"),
            std::string::npos);

  EXPECT_EQ(d.call("GET", "/status", {}, false, std::string()).status, 401);
  auto status = d.call("GET", "/status");
  ASSERT_EQ(status.status, 200);
  EXPECT_NE(status.body.find("\"version\":\"0.1.0 (build 256)\""), std::string::npos);
  EXPECT_NE(status.body.find("\"peers_count\":0"), std::string::npos);
  EXPECT_NE(status.body.find("\"quota_total\":10737418240"), std::string::npos);
  EXPECT_NE(status.body.find("\"mountpoint\":\"/mnt/morvane\""), std::string::npos);
  EXPECT_NE(status.body.find("\"argon2_memory_kb\":65536"), std::string::npos);

  auto quota = d.call("GET", "/quota");
  ASSERT_EQ(quota.status, 200);
  EXPECT_EQ(quota.body,
            "{\"contributed_bytes\":10737418240,\"used_bytes\":0,\"available_bytes\":10737418240}");

  const std::string key(64, 'a');
  EXPECT_EQ(d.call("POST", "/session/key", "{\"key_hex\":\"" + key.substr(1) + "\"}", true).status,
            400);
  EXPECT_EQ(d.call("POST", "/session/key",
                   "{\"key_hex\":\"" + key + "\",\"verifier_hex\":\"00ff:abcd\"}", true)
                .status,
            204);
  EXPECT_NE(read_all(d.root() / "identity" / "identity.conf")
                .find("passphrase_verifier_hex = \"00ff:abcd\"\n"),
            std::string::npos);
  EXPECT_EQ(d.call("DELETE", "/session/key").status, 204);

  // A request still being received when /shutdown arrives is answered first.
  int slow = connect_to(d.api_port());
  ASSERT_GE(slow, 0);
  const std::string body = "{\"key_hex\":\"" + key + "\"}";
  std::string req = request_text("POST", "/session/key", d.token(), body, true);
  send_all(slow, req.substr(0, req.size() - 10));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(d.call("POST", "/shutdown").status, 204);
  send_all(slow, req.substr(req.size() - 10));
  EXPECT_EQ(read_reply(slow).status, 204);

  EXPECT_EQ(d.wait_exit(), 0);
  const std::string log = read_all(d.root() / "logs" / "daemon.log");
  EXPECT_NE(log.find("Shutdown requested via API"), std::string::npos);
  EXPECT_NE(log.find("Session key cleared"), std::string::npos);
}

TEST(DaemonEndToEnd, RestartKeepsIdentityAndToken) {
  Daemon d;
  d.start();
  const std::string token = d.token();
  const std::string identity = read_all(d.root() / "identity" / "identity.conf");
  EXPECT_EQ(d.call("POST", "/shutdown").status, 204);
  EXPECT_EQ(d.wait_exit(), 0);
  d.start();
  EXPECT_EQ(d.token(), token);
  EXPECT_EQ(read_all(d.root() / "identity" / "identity.conf"), identity);
  EXPECT_EQ(d.call("POST", "/shutdown").status, 204);
  EXPECT_EQ(d.wait_exit(), 0);
}

TEST(DaemonEndToEnd, BusyApiPortIsFatal) {
  Daemon d;
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(d.api_port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(holder, 1);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("MORVANE_ROOT", d.root().c_str(), 1);
    std::freopen((d.root() / "err.txt").c_str(), "w", stderr);
    const std::string api = "127.0.0.1:" + std::to_string(d.api_port());
    ::execl(MORVANE_DAEMON_PATH, "morvane-daemon", "--listen", "127.0.0.1:0", "--api", api.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(holder);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(read_all(d.root() / "err.txt").find("Error: Binding API on 127.0.0.1:"),
            std::string::npos);
}

TEST(DaemonEndToEnd, BadCommandLineExitsTwo) {
  Daemon d;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("MORVANE_ROOT", d.root().c_str(), 1);
    std::freopen("/dev/null", "w", stderr);
    ::execl(MORVANE_DAEMON_PATH, "morvane-daemon", "--bogus", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace
