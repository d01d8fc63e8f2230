// Test helpers for the client: run the built program (also on a
// pseudo-terminal), a temporary node root, a fake daemon whose routes a test
// programs, and stand-in programs for the ones the client runs.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/temp_env.h"

namespace morvane::cli::testing {

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
  // What the program wrote on its terminal (prompts); run_client_tty only.
  std::string tty;
};

using EnvOverrides = std::map<std::string, std::optional<std::string>>;

// Runs the morvane binary with the arguments; `env` entries are set (an empty
// optional unsets the variable). LC_ALL, LANG and LANGUAGE are cleared unless
// given, so the catalogue is English. Standard input is `stdin_text`.
RunResult run_client(const std::vector<std::string>& args, const EnvOverrides& env = {},
                     const std::string& stdin_text = "");

// One exchange on the terminal: once the terminal output since the previous
// step contains `expect`, `send` is typed.
struct TtyStep {
  std::string expect;
  std::string send;
};

// As run_client, but the program runs in a new session whose controlling
// terminal is a pseudo-terminal (what passphrase prompts open as /dev/tty).
// Standard input is `stdin_text`, output and error go to files as above; the
// steps are played in order, and once they are played (or one waits in vain)
// the terminal is hung up. A run longer than `limit_s` is killed (status 137).
RunResult run_client_tty(const std::vector<std::string>& args, const EnvOverrides& env,
                         const std::vector<TtyStep>& steps, const std::string& stdin_text = "",
                         int limit_s = 60);

// A temporary directory removed at the end of the test.
class TempDir : public core::testing::TempDir {
 public:
  void write(const std::filesystem::path& relative, const std::string& text) const;
};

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

// Stand-ins for programs the client runs (fusermount3, pkill, which, the
// daemon...): small shell scripts in a temporary bin directory. Each call
// appends one line to a log: the program's name and its arguments, separated
// by single blanks. The scripts use shell built-ins only, so they work with a
// search path that holds nothing but the shim directory.
class ShimDir {
 public:
  ShimDir();
  // `name` logs its call, prints `out` on standard output and exits with `status`.
  void add(const std::string& name, int status = 0, const std::string& out = "");
  // `name` logs its call, then runs `script` (shell text; exec absolute paths
  // such as /bin/sleep when it needs other programs).
  void add_script(const std::string& name, const std::string& script);
  const std::filesystem::path& bin() const { return bin_; }
  // The logged calls, in order, e.g. "fusermount3 -u /mnt/morvane".
  std::vector<std::string> calls() const;
  // A PATH value: the shim directory first, then the current PATH; with
  // `only_shims`, the shim directory alone (so system programs are "missing").
  std::string path_env(bool only_shims = false) const;

 private:
  TempDir dir_;
  std::filesystem::path bin_;
  std::filesystem::path log_;
};

}  // namespace morvane::cli::testing
