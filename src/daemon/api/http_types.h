// Request and response values that route handlers see. Nothing here depends on
// the HTTP library, so handler files need only Asio's coroutine header.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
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
// The largest piece a streamed body is handed over in.
inline constexpr std::size_t kBodyPieceBytes = std::size_t{1} << 20;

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
  // Takes one piece of a streamed body; may throw to end the read.
  using BodySink = std::function<void(std::string_view piece)>;
  using BodyStreamer = std::function<asio::awaitable<std::uint64_t>(std::uint64_t limit, const BodySink& sink)>;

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

  // For a route whose body may be larger than kApiBodyLimit: hands the body
  // to `sink` piece by piece as it arrives (at most kBodyPieceBytes at a
  // time, nothing more held), at most `limit` bytes, and returns its length.
  // Throws ApiFailure as read_body does (413 over `limit`); an exception of
  // the sink ends the read and passes through. Only the first call of
  // read_body or stream_body reads.
  asio::awaitable<std::uint64_t> stream_body(std::uint64_t limit, const BodySink& sink);

  void set_body_reader(BodyReader reader) { body_reader_ = std::move(reader); }
  void set_body_streamer(BodyStreamer streamer) { body_streamer_ = std::move(streamer); }

 private:
  BodyReader body_reader_;
  BodyStreamer body_streamer_;
};

using Handler = std::function<asio::awaitable<Response>(Request&)>;

}  // namespace morvane::daemon::api
