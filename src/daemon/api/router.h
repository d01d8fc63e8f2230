// Route table of the local API: exact path matching with one-segment (":name")
// and rest-of-path ("*name") parameters, and the bearer-token check that sits
// in front of every request.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/api/http_types.h"

namespace morvane::daemon::api {

// Method text for logs ("GET", ...).
std::string_view method_name(Method m);

// The bearer-token rule: the first Authorization header's value (nullopt when
// absent) must be "Bearer " followed by exactly `expected`. Bytes outside TAB
// and 0x20..0x7E void the header. Byte comparison runs over the whole length.
// An empty `expected` refuses everything.
bool bearer_token_matches(std::optional<std::string_view> authorization, std::string_view expected);

class Router {
 public:
  // `instance_id`: this run of the daemon; empty leaves callers unchecked.
  explicit Router(std::string api_token, std::string instance_id = {});
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers `handler` for method + pattern. Patterns are absolute paths whose
  // segments may be ":name" (exactly one segment) or, as the last segment,
  // "*name" (the rest of the path, at least one byte). A static segment wins
  // over ":name", and both over "*name". HEAD requests run the GET route.
  void add(Method method, std::string pattern, Handler handler);

  bool token_accepted(std::optional<std::string_view> authorization) const {
    return bearer_token_matches(authorization, token_);
  }

  // A request that names no run, or this one, may go on.
  bool instance_accepted(std::optional<std::string_view> named) const {
    return !named || instance_id_.empty() || *named == instance_id_;
  }

  struct Match {
    enum class Kind { Found, NotFound, MethodNotAllowed } kind = Kind::NotFound;
    const Handler* handler = nullptr;
    // Raw (still percent-encoded) parameter values.
    std::vector<std::pair<std::string, std::string>> params;
  };
  // `path` is the raw request path without its query string.
  Match match(Method method, std::string_view path) const;

 private:
  struct Segment {
    enum class Kind { Static, Param, Wildcard } kind;
    std::string text;  // static text or parameter name
  };
  struct Route {
    std::string pattern;
    std::vector<Segment> segments;
    std::vector<std::pair<Method, Handler>> methods;
  };
  static std::vector<Segment> parse_pattern(std::string_view pattern);
  static bool match_route(const Route& route, std::string_view path,
                          std::vector<std::pair<std::string, std::string>>& params,
                          std::vector<int>& rank);

  std::string token_;
  std::string instance_id_;
  // Routes never move after registration: handlers are referenced by Match.
  std::vector<std::unique_ptr<Route>> routes_;
};

}  // namespace morvane::daemon::api
