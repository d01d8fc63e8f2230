// Test helpers for the client: run the built program, a temporary node root,
// and a one-shot local HTTP server.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "core/testing/temp_env.h"

namespace morvane::cli::testing {

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the morvane binary with the arguments; `env` entries are set (an empty
// optional unsets the variable). LC_ALL, LANG and LANGUAGE are cleared unless
// given, so the catalogue is English.
RunResult run_client(const std::vector<std::string>& args,
                     const std::map<std::string, std::optional<std::string>>& env = {});

// A temporary directory removed at the end of the test.
class TempDir : public core::testing::TempDir {
 public:
  void write(const std::filesystem::path& relative, const std::string& text) const;
};

// Serves HTTP requests on 127.0.0.1 from a background thread, answering each
// with the given status and body, and records the requests it saw.
class FakeServer {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names lowercased
    std::string body;
  };
  // `silent` servers accept but never answer (for time-outs).
  explicit FakeServer(int status = 200, std::string body = "", bool silent = false);
  ~FakeServer();
  int port() const { return port_; }
  std::string url() const;
  std::vector<Request> requests();

 private:
  void serve();
  int listen_fd_ = -1;
  int port_ = 0;
  int status_;
  std::string body_;
  bool silent_;
  std::vector<Request> requests_;
  std::mutex mu_;
  std::thread thread_;
  bool stop_ = false;
};

// A local port with nothing listening on it.
int closed_port();

}  // namespace morvane::cli::testing
