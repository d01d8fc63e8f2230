#include "cli/test_support.h"

#include "cli/i18n/i18n.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

namespace {

// The argument and environment vectors of one client run, built before any
// fork so the child only calls async-signal-safe functions.
struct Prepared {
  std::vector<std::string> env_text;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

Prepared prepare(const std::vector<std::string>& args, const EnvOverrides& env) {
  EnvOverrides vars = {{"LC_ALL", std::nullopt}, {"LANG", std::nullopt}, {"LANGUAGE", std::nullopt}};
  for (const auto& [k, v] : env) vars[k] = v;
  Prepared p;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const auto name = entry.substr(0, entry.find('='));
    if (!vars.count(name)) p.env_text.push_back(entry);
  }
  for (const auto& [k, v] : vars)
    if (v) p.env_text.push_back(k + "=" + *v);
  p.argv.push_back(const_cast<char*>(MORVANE_CLIENT_BINARY));
  for (const auto& a : args) p.argv.push_back(const_cast<char*>(a.c_str()));
  p.argv.push_back(nullptr);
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
    fflush(in);
    lseek(fileno(in), 0, SEEK_SET);
  }
  ~StreamFiles() {
    for (FILE* f : {in, out, err})
      if (f) fclose(f);
  }
  void collect(RunResult& r) const {
    lseek(fileno(out), 0, SEEK_SET);
    lseek(fileno(err), 0, SEEK_SET);
    r.out = read_all(fileno(out));
    r.err = read_all(fileno(err));
  }
};

int exit_status(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

RunResult run_client(const std::vector<std::string>& args, const EnvOverrides& env,
                     const std::string& stdin_text) {
  Prepared p = prepare(args, env);
  StreamFiles files(stdin_text);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fileno(files.in), 0);
  posix_spawn_file_actions_adddup2(&actions, fileno(files.out), 1);
  posix_spawn_file_actions_adddup2(&actions, fileno(files.err), 2);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, p.argv[0], &actions, nullptr, p.argv.data(), p.envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("spawning the client failed");
  int status = 0;
  waitpid(pid, &status, 0);
  RunResult result;
  result.status = exit_status(status);
  files.collect(result);
  return result;
}

RunResult run_client_tty(const std::vector<std::string>& args, const EnvOverrides& env,
                         const std::vector<TtyStep>& steps, const std::string& stdin_text,
                         int limit_s) {
  Prepared p = prepare(args, env);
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
    _exit(127);
  }
  RunResult result;
  size_t step = 0, seen = 0;
  int status = 0;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
  for (;;) {
    pollfd pfd{master, POLLIN, 0};
    if (::poll(&pfd, 1, 50) > 0) {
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
      }
    }
    if (!ended && waitpid(pid, &status, WNOHANG) == pid) ended = true;
    if (ended && (pfd.revents & POLLIN) == 0) break;  // exited and drained
    if (!ended && std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ended = true;
    }
  }
  ::close(master);
  result.status = exit_status(status);
  files.collect(result);
  return result;
}

void TempDir::write(const std::filesystem::path& relative, const std::string& text) const {
  const auto p = path() / relative;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

FakeDaemon::FakeDaemon() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("fake daemon cannot listen");
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

FakeDaemon::~FakeDaemon() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  thread_.join();
  ::close(listen_fd_);
}

void FakeDaemon::route(const std::string& method, const std::string& path, Reply reply) {
  route(method, path, [reply](const Request&) { return reply; });
}

void FakeDaemon::route(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(mu_);
  routes_[{method, path}] = std::move(handler);
}

void FakeDaemon::route_json(const std::string& method, const std::string& path,
                            const std::string& json) {
  route(method, path, Reply{200, "application/json", json});
}

void FakeDaemon::fallback(Handler handler) {
  std::lock_guard lock(mu_);
  fallback_ = std::move(handler);
}

void FakeDaemon::set_mode(Mode mode) {
  std::lock_guard lock(mu_);
  mode_ = mode;
}

std::string FakeDaemon::url() const { return "http://" + addr(); }
std::string FakeDaemon::addr() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<FakeDaemon::Request> FakeDaemon::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<FakeDaemon::Request> FakeDaemon::requests_to(const std::string& method,
                                                         const std::string& path) {
  std::vector<Request> out;
  for (auto& r : requests())
    if (r.method == method && r.path() == path) out.push_back(std::move(r));
  return out;
}

FakeDaemon::Reply FakeDaemon::answer(const Request& req) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    auto it = routes_.find({req.method, req.target});
    if (it == routes_.end()) it = routes_.find({req.method, req.path()});
    if (it != routes_.end()) handler = it->second;
    else handler = fallback_;
  }
  // Handlers run without the lock: they may look at the recorded requests.
  if (!handler) return Reply{404, "text/plain", "Not found"};
  try {
    return handler(req);
  } catch (const std::exception& e) {
    return Reply{500, "text/plain", std::string("fake daemon handler failed: ") + e.what()};
  }
}

void FakeDaemon::serve() {
  std::vector<int> held;  // silent connections stay open until the end
  for (;;) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) < 0 && errno != EINTR) break;
    Mode mode;
    {
      std::lock_guard lock(mu_);
      if (stop_) break;
      mode = mode_;
    }
    if (!(p.revents & POLLIN)) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (mode == Mode::Silent) {
      held.push_back(fd);
    } else if (mode == Mode::Close) {
      ::close(fd);
    } else {
      handle(fd);
      ::close(fd);
    }
  }
  for (int fd : held) ::close(fd);
}

// Reads one request (head, then the body by its length), records it and
// answers it.
void FakeDaemon::handle(int fd) {
  // A client that connects and sends nothing must not stall the server.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string data;
  char buf[4096];
  size_t head_end = std::string::npos;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    data.append(buf, static_cast<size_t>(n));
  }
  Request req;
  const std::string head = data.substr(0, head_end);
  const size_t line_end = head.find("\r\n");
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
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
  }
  const Reply reply = answer(req);
  std::string text = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\n";
  if (!reply.content_type.empty()) text += "Content-Type: " + reply.content_type + "\r\n";
  text += "Content-Length: " + std::to_string(reply.body.size()) +
          "\r\nConnection: close\r\n\r\n" + reply.body;
  for (std::string_view rest = text; !rest.empty();) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

FakeServer::FakeServer(int status, std::string body, bool silent) {
  fallback([status, body](const Request&) { return Reply{status, "", body}; });
  if (silent) set_mode(Mode::Silent);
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

namespace morvane::cli::testing {

ShimDir::ShimDir() : bin_(dir_.path() / "bin"), log_(dir_.path() / "calls.log") {
  std::filesystem::create_directories(bin_);
}

void ShimDir::add(const std::string& name, int status, const std::string& out) {
  std::string quoted;
  for (const char c : out) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  std::string script;
  if (!out.empty()) script += "printf '%s' '" + quoted + "'\n";
  script += "exit " + std::to_string(status) + "\n";
  add_script(name, script);
}

void ShimDir::add_script(const std::string& name, const std::string& script) {
  const auto file = bin_ / name;
  {
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    f << "#!/bin/sh\n"
      << "{ printf '%s' '" << name << "'; for a in \"$@\"; do printf ' %s' \"$a\"; done; "
      << "printf '\\n'; } >> '" << log_.string() << "'\n"
      << script;
  }
  std::filesystem::permissions(file, std::filesystem::perms::owner_all);
}

std::vector<std::string> ShimDir::calls() const {
  std::vector<std::string> out;
  std::ifstream f(log_);
  for (std::string line; std::getline(f, line);) out.push_back(line);
  return out;
}

std::string ShimDir::path_env(bool only_shims) const {
  if (only_shims) return bin_.string();
  const char* path = std::getenv("PATH");
  return bin_.string() + ":" + (path ? path : "/usr/bin:/bin");
}

}  // namespace morvane::cli::testing
