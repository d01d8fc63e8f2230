// The blocking HTTP client of the client and the mount program for the
// daemon's API (libcurl underneath).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace morvane::core {

// A request that could not be completed (no daemon, refused, time-out, bad
// URL...). The outer message names the request; the nested one is libcurl's.
class HttpError : public Error {
 public:
  using Error::Error;
};

// A request that got no answer at all: nothing listens, the connection broke
// or the time ran out. Callers can tell the daemon is not there.
class HttpNoAnswer : public HttpError {
 public:
  using HttpError::HttpError;
};

// Nothing listens at the address: the connection itself was refused.
class HttpRefused : public HttpNoAnswer {
 public:
  using HttpNoAnswer::HttpNoAnswer;
};

// The time-out ran out before the answer came.
class HttpTimedOut : public HttpNoAnswer {
 public:
  using HttpNoAnswer::HttpNoAnswer;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  bool ok() const { return status >= 200 && status <= 299; }
};

using Header = std::pair<std::string, std::string>;

// The standard reason phrase of a status, or "" when it has none.
std::string_view reason_phrase(long status);
// "404 Not Found"; "599 <unknown status code>" without a standard phrase.
std::string status_text(long status);

// A header value may hold horizontal tabs and the bytes 0x20-0x7E and 0x80-0xFF.
bool is_valid_header_value(std::string_view value);

class HttpClient {
 public:
  struct Options {
    std::chrono::milliseconds timeout{std::chrono::seconds(300)};
    std::vector<Header> default_headers;
    // A longer answer fails the request: the daemon's answers are far
    // smaller, and a runaway one must not take the client's memory.
    size_t max_body_bytes = size_t{64} << 20;
  };

  // Contacts nobody. Throws HttpError when libcurl cannot be set up or a
  // default header value is invalid.
  explicit HttpClient(Options options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  HttpResponse get(const std::string& url, const std::vector<Header>& headers = {});
  HttpResponse del(const std::string& url);
  // POST without a body.
  HttpResponse post(const std::string& url);
  HttpResponse post_json(const std::string& url, std::string_view json);
  HttpResponse post_body(const std::string& url, std::string_view body,
                         std::string_view content_type);

  // Any method; a null body sends none. Throws HttpError when the request
  // cannot be completed (HttpNoAnswer when no answer came); any status is a
  // response.
  HttpResponse send(std::string_view method, const std::string& url,
                    const std::vector<Header>& headers, const std::string_view* body);
  // The same with the file's bytes as the body, read as they are sent (a
  // body of any size in bounded memory). The file is opened without
  // following a link at its name; std::system_error when it cannot be.
  HttpResponse send_file(std::string_view method, const std::string& url, const std::vector<Header>& headers,
                         const std::filesystem::path& file);

  // The status of the last request answered, 0 before any.
  long last_status() const { return last_status_; }

 private:
  HttpResponse perform(std::string_view method, const std::string& url, const std::vector<Header>& headers,
                       const std::string_view* body, void* file_source, uint64_t file_size);
  struct Handle;
  Options options_;
  std::unique_ptr<Handle> handle_;
  std::mutex mu_;  // one transfer at a time on the shared connection cache
  std::atomic<long> last_status_{0};
};

}  // namespace morvane::core
