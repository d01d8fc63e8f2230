// Reading a route's inputs: JSON bodies and query strings into records, with
// the statuses and texts the API answers when they do not decode.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/api/json_record.h"
#include "core/api/query.h"
#include "core/bytes.h"
#include "daemon/api/http_types.h"

namespace morvane::daemon::api {

// "application/json" or any "application/...+json", parameters allowed.
bool is_json_content_type(std::string_view value);

// 415 unless the request carries a JSON content type.
void require_json_content_type(const Request& req);

// Maps a record decoding failure of a body to its ApiFailure (400 or 422).
[[noreturn]] void throw_body_failure(const core::api::RecordError& e);

// Strict decoding of a JSON body already read; throws ApiFailure 400/422.
template <core::api::Record T>
T decode_json_body(std::string_view body) {
  try {
    return core::api::read_json_record<T>(body);
  } catch (const core::api::RecordError& e) {
    throw_body_failure(e);
  }
}

// Content type, then the body (limit), then the record. Throws ApiFailure.
template <core::api::Record T>
asio::awaitable<T> read_json_body(Request& req) {
  require_json_content_type(req);
  std::string body = co_await req.read_body();
  // A body may carry a secret (the session key): wiped however decoding ends.
  struct WipeOnExit {
    std::string& text;
    ~WipeOnExit() { core::secure_zero(text); }
  } wipe{body};
  co_return decode_json_body<T>(body);
}

// Decodes the request's query string; throws ApiFailure 400.
template <core::api::Record T>
T read_query(const Request& req) {
  try {
    return core::api::read_query<T>(req.query);
  } catch (const core::api::RecordError& e) {
    throw ApiFailure(400, std::string("Failed to deserialize query string: ") + e.what());
  }
}

// The query as decoded pairs (for routes that read single parameters);
// throws ApiFailure 400 when a value is not UTF-8.
std::vector<std::pair<std::string, std::string>> query_pairs(const Request& req);

namespace detail {
// Calls the handler in a statement of its own and only then awaits it: a
// handler taking its input by value gets a parameter object, which must not
// sit inside the co_await expression (the g++ 12 note in runtime/blocking.h).
// Here the argument is gone before anything suspends, and the coroutine keeps
// its own copy (or a reference to `input`, which outlives it).
template <class F, class T>
asio::awaitable<Response> call_handler(const F& f, Request& req, T& input) {
  asio::awaitable<Response> call = f(req, std::move(input));
  co_return co_await std::move(call);
}
}  // namespace detail

// Handler adaptors. `f` is called as f(Request&, Input) and returns
// asio::awaitable<Response>; the input is extracted first, so its failures
// answer before the handler runs. Input may be taken by value or by reference.
template <core::api::Record T, class F>
Handler json_route(F f) {
  return [f = std::move(f)](Request& req) -> asio::awaitable<Response> {
    T input = co_await read_json_body<T>(req);
    co_return co_await detail::call_handler(f, req, input);
  };
}

template <core::api::Record T, class F>
Handler query_route(F f) {
  return [f = std::move(f)](Request& req) -> asio::awaitable<Response> {
    T input = read_query<T>(req);
    co_return co_await detail::call_handler(f, req, input);
  };
}

// Answers with a record or array as compact JSON.
template <class T>
Response json_response(const T& value, int status = 200) {
  return Response::json_text(core::api::to_json_text(value), status);
}

}  // namespace morvane::daemon::api
