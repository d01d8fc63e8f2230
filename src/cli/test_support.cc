#include "cli/test_support.h"

#include "cli/i18n/i18n.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

extern char** environ;

namespace morvane::cli::testing {
namespace {

// The programs the tests start run in English (their language variables are
// cleared), so the tests' own expected texts come from the same catalogue.
const bool g_english = (i18n::init("en"), true);

// The fake servers listen on loopback; a proxy from the environment must not
// stand in between.
const bool g_no_proxy = [] {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                           "all_proxy", "ALL_PROXY"})
    unsetenv(name);
  return true;
}();

std::string read_all(int fd) {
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

RunResult run_client(const std::vector<std::string>& args,
                     const std::map<std::string, std::optional<std::string>>& env) {
  std::map<std::string, std::optional<std::string>> vars = {
      {"LC_ALL", std::nullopt}, {"LANG", std::nullopt}, {"LANGUAGE", std::nullopt}};
  for (const auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const auto name = entry.substr(0, entry.find('='));
    if (!vars.count(name)) env_text.push_back(entry);
  }
  for (const auto& [k, v] : vars)
    if (v) env_text.push_back(k + "=" + *v);

  std::vector<char*> argv{const_cast<char*>(MORVANE_CLIENT_BINARY)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Output goes to files: a pipe could fill while we wait.
  FILE* out_file = tmpfile();
  FILE* err_file = tmpfile();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fileno(out_file), 1);
  posix_spawn_file_actions_adddup2(&actions, fileno(err_file), 2);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("spawning the client failed");
  int status = 0;
  waitpid(pid, &status, 0);
  RunResult result;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  lseek(fileno(out_file), 0, SEEK_SET);
  lseek(fileno(err_file), 0, SEEK_SET);
  result.out = read_all(fileno(out_file));
  result.err = read_all(fileno(err_file));
  fclose(out_file);
  fclose(err_file);
  return result;
}

void TempDir::write(const std::filesystem::path& relative, const std::string& text) const {
  const auto p = path() / relative;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

FakeServer::FakeServer(int status, std::string body, bool silent)
    : status_(status), body_(std::move(body)), silent_(silent) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("fake server cannot listen");
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

FakeServer::~FakeServer() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  thread_.join();
  ::close(listen_fd_);
}

std::string FakeServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<FakeServer::Request> FakeServer::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeServer::serve() {
  std::vector<int> held;  // silent connections stay open until the end
  for (;;) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) < 0 && errno != EINTR) break;
    {
      std::lock_guard lock(mu_);
      if (stop_) break;
    }
    if (!(p.revents & POLLIN)) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (silent_) {
      held.push_back(fd);
      continue;
    }
    // One request per connection: read the head, then the body by length.
    std::string data;
    char buf[4096];
    size_t head_end = std::string::npos;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    Request req;
    if (head_end != std::string::npos) {
      const std::string head = data.substr(0, head_end);
      size_t line_end = head.find("\r\n");
      const std::string first = head.substr(0, line_end);
      req.method = first.substr(0, first.find(' '));
      req.target = first.substr(req.method.size() + 1, first.rfind(' ') - req.method.size() - 1);
      size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        size_t next = head.find("\r\n", pos);
        if (next == std::string::npos) next = head.size();
        const std::string line = head.substr(pos, next - pos);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
          std::string name = line.substr(0, colon);
          for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          std::string value = line.substr(colon + 1);
          if (!value.empty() && value.front() == ' ') value.erase(0, 1);
          req.headers[name] = value;
        }
        pos = next + 2;
      }
      size_t length = 0;
      if (req.headers.count("content-length")) length = std::stoul(req.headers["content-length"]);
      req.body = data.substr(head_end + 4);
      while (req.body.size() < length) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        req.body.append(buf, static_cast<size_t>(n));
      }
    }
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    const std::string reply = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: " +
                              std::to_string(body_.size()) +
                              "\r\nConnection: close\r\n\r\n" + body_;
    [[maybe_unused]] auto w = ::write(fd, reply.data(), reply.size());
    ::close(fd);
  }
  for (int fd : held) ::close(fd);
}

int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);  // bound but never listened: connections are refused
  return ntohs(addr.sin_port);
}

}  // namespace morvane::cli::testing
