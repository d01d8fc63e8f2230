/*
 * An HTTP server inside the test process that takes one connection at a time on a background
 * thread. serve() accepts and, depending on the mode, holds the connection, closes it or passes it
 * to handle(), which parses and records the request and sends what answer() returns. The test
 * thread changes routes, mode and the stop flag while the server runs, so mu_ guards these and the
 * recorded requests. Handlers run on the server thread, so a slow one holds up the connections
 * after it.
 */
#include "testing/fake_daemon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace morvane::testing {
namespace {

// The fake servers listen on loopback; a proxy from the environment must not
// stand in between.
const bool g_no_proxy = [] {
  // Programs differ in which spelling they read, so both go. Child programs started later inherit
  // the cleaned environment.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                           "all_proxy", "ALL_PROXY"})
    unsetenv(name);
  return true;
}();


}  // namespace

FakeDaemon::FakeDaemon() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("fake daemon cannot listen");
  socklen_t len = sizeof addr;
  // The port was left at 0, so the kernel picked a free one; this asks which.
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The thread starts last, when the socket listens and all members are initialised, including
  // stop_, which is declared after thread_.
  thread_ = std::thread([this] { serve(); });
}

FakeDaemon::~FakeDaemon() {
  {
    // The flag is set before the shutdown wakes the poll, so that serve() finds it on that very
    // wake-up.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  // The socket is closed only after the join; before it, the descriptor number could be reused
  // while serve() still polls it.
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
  // A connection that is already being handled keeps the mode it was accepted under.
  mode_ = mode;
}

std::string FakeDaemon::url() const { return "http://" + addr(); }
std::string FakeDaemon::addr() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<FakeDaemon::Request> FakeDaemon::requests() {
  std::lock_guard lock(mu_);
  // Returns a copy, so the test can walk it while the server records more.
  return requests_;
}

std::vector<FakeDaemon::Request> FakeDaemon::requests_to(const std::string& method,
                                                         const std::string& path) {
  std::vector<Request> out;
  // The loop runs over the temporary copy, so moving elements out leaves the recorded list whole.
  for (auto& r : requests())
    if (r.method == method && r.path() == path) out.push_back(std::move(r));
  return out;
}

FakeDaemon::Reply FakeDaemon::answer(const Request& req) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    // The exact target goes first: "/peers?all=1" looks for a route with that query, then for
    // "/peers".
    auto it = routes_.find({req.method, req.target});
    if (it == routes_.end()) it = routes_.find({req.method, req.path()});
    // The handler is copied out, so it stays valid when the test replaces the route during the
    // call.
    if (it != routes_.end()) handler = it->second;
    else handler = fallback_;
  }
  // Handlers run without the lock: they may look at the recorded requests.
  if (!handler) return Reply{404, "text/plain", "Not found"};
  // An exception that left the server thread would end the whole test process; as a 500 its text
  // reaches the client.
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
    // The 50 ms limit bounds how long a stop goes unnoticed. After an interrupted poll revents is
    // still 0, so the loop just goes round again.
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
    // Silent and Close do not read the request, so it does not show up in requests().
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

namespace {

// A read or write of the connection. A signal the process takes meanwhile
// (a child's end while another thread waits in system()) interrupts it even
// without a handler, since the socket has a receive time-out; it goes on.
template <class Op>
ssize_t retrying(Op op) {
  for (;;) {
    const ssize_t n = op();
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace

// Reads one request (head, then the body by its length), records it and
// answers it.
void FakeDaemon::handle(int fd) {
  // A client that connects and sends nothing must not stall the server.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string data;
  char buf[4096];
  size_t head_end = std::string::npos;
  // The search covers all the data so far, so a blank line split between two reads is still found.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = retrying([&] { return ::read(fd, buf, sizeof buf); });
    // A client that hangs up or times out before its head is complete gets no reply and leaves no
    // record.
    if (n <= 0) return;
    data.append(buf, static_cast<size_t>(n));
  }
  Request req;
  const std::string head = data.substr(0, head_end);
  const size_t line_end = head.find("\r\n");
  const std::string first = head.substr(0, line_end);
  req.method = first.substr(0, first.find(' '));
  // The target lies between the first and the last space: in "GET /a?b=1 HTTP/1.1" it starts at 4
  // and is 10 - 3 - 1 = 6 characters long.
  req.target = first.substr(req.method.size() + 1, first.rfind(' ') - req.method.size() - 1);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    const std::string line = head.substr(pos, next - pos);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      // Header names ignore case, and the content-length lookup below relies on the lower case.
      // The cast keeps bytes above 127 from reaching tolower as negative values.
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // A repeated header keeps its last value.
      req.headers[name] = value;
    }
    pos = next + 2;
  }
  size_t length = 0;
  if (req.headers.count("content-length")) length = std::stoul(req.headers["content-length"]);
  // The reads for the head may have taken in part of the body already; 4 is the length of the
  // blank line's separator.
  req.body = data.substr(head_end + 4);
  while (req.body.size() < length) {
    const ssize_t n = retrying([&] { return ::read(fd, buf, sizeof buf); });
    if (n <= 0) break;
    req.body.append(buf, static_cast<size_t>(n));
  }
  {
    std::lock_guard lock(mu_);
    // Recorded before the answer goes out, so a client that has its reply can count on the request
    // being listed. A body cut short is recorded as far as it came.
    requests_.push_back(req);
  }
  const Reply reply = answer(req);
  std::string text = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\n";
  if (!reply.content_type.empty()) text += "Content-Type: " + reply.content_type + "\r\n";
  text += "Content-Length: " + std::to_string(reply.body.size()) +
          "\r\nConnection: close\r\n\r\n" + reply.body;
  // One write may take only a part, so the view moves on by what was sent. If the client is gone,
  // the rest is dropped.
  for (std::string_view rest = text; !rest.empty();) {
    const ssize_t n = retrying([&] { return ::write(fd, rest.data(), rest.size()); });
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

FakeServer::FakeServer(int status, std::string body, bool silent) {
  // The server thread runs already, but no client can know the port yet, so none meets the default
  // 404. The empty content type leaves that header out.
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

}  // namespace morvane::testing
