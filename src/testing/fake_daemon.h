// A fake daemon for tests: an HTTP/1.1 server on loopback whose routes the
// test programs.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace morvane::testing {

// An HTTP/1.1 server on 127.0.0.1 that answers from routes the test sets, in a
// background thread, one request per connection. Every request is recorded.
// Unknown routes get 404.
//
//   FakeDaemon d;
//   d.route("GET", "/status", {200, "application/json", R"({...})"});
//   d.route("POST", "/session/key", [](const auto& req) { return Reply{204}; });
//   run_client({"--api", d.url(), "status"});
//   d.requests_to("GET", "/status").size();
class FakeDaemon {
 public:
  struct Request {
    std::string method;
    std::string target;  // path with its query, as sent
    std::map<std::string, std::string> headers;  // names lowercased
    std::string body;
    std::string path() const { return target.substr(0, target.find('?')); }
  };
  struct Reply {
    int status = 200;
    std::string content_type = "text/plain";
    std::string body;
  };
  using Handler = std::function<Reply(const Request&)>;
  // What the server does with a connection: answer it, hold it open and never
  // answer (a hung daemon), or close it without a word.
  enum class Mode { Answer, Silent, Close };

  FakeDaemon();
  virtual ~FakeDaemon();
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  // A route is a method and a path. A path with a '?' matches only that exact
  // target; without one the query is ignored. Setting a route again replaces it.
  void route(const std::string& method, const std::string& path, Reply reply);
  void route(const std::string& method, const std::string& path, Handler handler);
  // A JSON reply with status 200.
  void route_json(const std::string& method, const std::string& path, const std::string& json);
  // Answers requests that match no route (instead of 404).
  void fallback(Handler handler);
  void set_mode(Mode mode);

  int port() const { return port_; }
  std::string url() const;   // http://127.0.0.1:<port>
  std::string addr() const;  // 127.0.0.1:<port>
  std::vector<Request> requests();
  std::vector<Request> requests_to(const std::string& method, const std::string& path);

 private:
  void serve();
  void handle(int fd);
  Reply answer(const Request& req);
  int listen_fd_ = -1;
  int port_ = 0;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  Handler fallback_;
  Mode mode_ = Mode::Answer;
  std::vector<Request> requests_;
  std::mutex mu_;
  std::thread thread_;
  bool stop_ = false;
};

// A server that answers every request with one status and body.
class FakeServer : public FakeDaemon {
 public:
  // `silent` servers accept but never answer (for time-outs).
  explicit FakeServer(int status = 200, std::string body = "", bool silent = false);
};

// A local port with nothing listening on it.
int closed_port();

}  // namespace morvane::testing
