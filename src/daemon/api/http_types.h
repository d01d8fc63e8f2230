// Request and response values that route handlers see. Nothing here depends on
// the HTTP library, so handler files need only Asio's coroutine header.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace morvane::daemon::api {

namespace asio = boost::asio;

enum class Method { Get, Head, Post, Put, Delete, Patch, Options, Other };

// Largest request body any route reads, JSON and raw bodies alike.
inline constexpr std::uint64_t kApiBodyLimit = 33554432;

inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";
inline constexpr std::string_view kJsonContentType = "application/json";
inline constexpr std::string_view kOctetContentType = "application/octet-stream";

// A handler's failure: sent as its status with the text as a plain-text body.
// Handlers and extractors throw it; the server turns it into the response.
class ApiFailure : public core::Error {
 public:
  ApiFailure(int status, std::string text) : core::Error(std::move(text)), status_(status) {}
  int status() const { return status_; }
  const char* text() const { return what(); }
  std::string debug() const override;

 private:
  int status_;
};

struct Response {
  int status = 200;
  std::string content_type;  // empty: no Content-Type header
  std::string body;

  static Response empty(int status) { return Response{status, {}, {}}; }
  static Response text(std::string body, int status = 200) {
    return Response{status, std::string(kTextContentType), std::move(body)};
  }
  // Compact JSON of an already serialised document.
  static Response json_text(std::string body, int status = 200) {
    return Response{status, std::string(kJsonContentType), std::move(body)};
  }
  static Response json(const nlohmann::ordered_json& value, int status = 200);
  static Response bytes(std::string body, std::string content_type = std::string(kOctetContentType)) {
    return Response{200, std::move(content_type), std::move(body)};
  }
  static Response failure(const ApiFailure& f) { return text(f.text(), f.status()); }
};

class Request {
 public:
  using BodyReader = std::function<asio::awaitable<std::string>()>;

  Method method = Method::Get;
  std::string target;     // as sent: path and query
  std::string path;       // raw path, not decoded
  std::string query;      // raw query string without '?'; empty when none
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::vector<std::pair<std::string, std::string>> params;   // decoded path parameters

  // First header of that name (case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
  // Decoded path parameter; empty when the route has none of that name.
  std::string_view param(std::string_view name) const;

  // Reads the whole body, at most kApiBodyLimit bytes. Throws ApiFailure with
  // 413 over the limit, 400 for other read failures. Only the first call reads;
  // later calls return an empty text.
  asio::awaitable<std::string> read_body();

  void set_body_reader(BodyReader reader) { body_reader_ = std::move(reader); }

 private:
  BodyReader body_reader_;
};

using Handler = std::function<asio::awaitable<Response>(Request&)>;

}  // namespace morvane::daemon::api
