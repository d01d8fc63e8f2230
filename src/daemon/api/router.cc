/*
 * Keeps a table of routes, picks the handler for a request's method and path, and compares a
 * caller's bearer token with the configured one. Registration splits a pattern into typed
 * segments; matching walks them along the raw path, noting a rank for each, and the route with the
 * lowest rank list wins. The method is looked up only in that winning route. A match result points
 * into the table, so registration has to be finished before matching starts.
 */
#include "daemon/api/router.h"

#include <stdexcept>

#include "core/bytes.h"

namespace morvane::daemon::api {

std::string_view method_name(Method m) {
  switch (m) {
    case Method::Get: return "GET";
    case Method::Head: return "HEAD";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Delete: return "DELETE";
    case Method::Patch: return "PATCH";
    case Method::Options: return "OPTIONS";
    case Method::Other: break;
  }
  return "OTHER";
}

bool bearer_token_matches(std::optional<std::string_view> authorization, std::string_view expected) {
  constexpr std::string_view kPrefix = "Bearer ";
  std::string_view presented;
  if (authorization) {
    bool clean = true;
    for (unsigned char c : *authorization) {
      if (c != 0x09 && (c < 0x20 || c > 0x7E)) clean = false;
    }
    if (clean && authorization->substr(0, kPrefix.size()) == kPrefix) {
      presented = authorization->substr(kPrefix.size());
    }
  }
  // An empty expected token lets nobody in, and a missing or malformed header has left presented
  // empty, so it fails here too. Equal lengths also keep the loop below inside both texts.
  if (expected.empty() || presented.size() != expected.size()) return false;
  // No early exit: the time taken must not depend on where the tokens differ.
  volatile unsigned char diff = 0;
  // Differing bits pile up in diff, which stays 0 only when the bytes are equal; volatile keeps
  // the compiler from cutting the loop short.
  for (size_t i = 0; i < expected.size(); ++i) {
    diff = diff | static_cast<unsigned char>(presented[i] ^ expected[i]);
  }
  return diff == 0;
}

Router::Router(std::string api_token, std::string instance_id)
    : token_(std::move(api_token)), instance_id_(std::move(instance_id)) {}

Router::~Router() { core::secure_zero(token_); }

std::vector<Router::Segment> Router::parse_pattern(std::string_view pattern) {
  if (pattern.empty() || pattern.front() != '/') {
    throw std::invalid_argument("route pattern must start with '/': " + std::string(pattern));
  }
  std::vector<Segment> out;
  std::string_view rest = pattern.substr(1);
  while (true) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (!seg.empty() && seg.front() == ':') {
      out.push_back({Segment::Kind::Param, std::string(seg.substr(1))});
    } else if (!seg.empty() && seg.front() == '*') {
      if (slash != std::string_view::npos) {
        throw std::invalid_argument("wildcard must be the last segment: " + std::string(pattern));
      }
      out.push_back({Segment::Kind::Wildcard, std::string(seg.substr(1))});
    } else {
      out.push_back({Segment::Kind::Static, std::string(seg)});
    }
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return out;
}

void Router::add(Method method, std::string pattern, Handler handler) {
  for (auto& r : routes_) {
    if (r->pattern == pattern) {
      for (auto& [m, h] : r->methods) {
        if (m == method) throw std::invalid_argument("route registered twice: " + pattern);
      }
      r->methods.emplace_back(method, std::move(handler));
      return;
    }
  }
  auto route = std::make_unique<Route>();
  // Parsed before the move below takes pattern's text; a malformed pattern throws here with
  // routes_ unchanged.
  route->segments = parse_pattern(pattern);
  route->pattern = std::move(pattern);
  route->methods.emplace_back(method, std::move(handler));
  routes_.push_back(std::move(route));
}

// Rank per segment: 0 static, 1 parameter, 2 wildcard; the lowest rank wins.
bool Router::match_route(const Route& route, std::string_view path,
                         std::vector<std::pair<std::string, std::string>>& params,
                         std::vector<int>& rank) {
  params.clear();
  rank.clear();
  if (path.empty() || path.front() != '/') return false;
  std::string_view rest = path.substr(1);
  for (size_t i = 0; i < route.segments.size(); ++i) {
    const Segment& seg = route.segments[i];
    if (seg.kind == Segment::Kind::Wildcard) {
      if (rest.empty()) return false;
      params.emplace_back(seg.text, std::string(rest));
      rank.push_back(2);
      return true;
    }
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    bool last = i + 1 == route.segments.size();
    // The last segment must meet the last part of the path. With "/a/:id", the path "/a/7/" still
    // has a slash at ":id" and is refused, and "/a" is refused for ending too early.
    if (last != (slash == std::string_view::npos)) return false;
    if (seg.kind == Segment::Kind::Static) {
      if (part != seg.text) return false;
      rank.push_back(0);
    } else {
      if (part.empty()) return false;
      params.emplace_back(seg.text, std::string(part));
      rank.push_back(1);
    }
    if (!last) rest = rest.substr(slash + 1);
  }
  return true;
}

Router::Match Router::match(Method method, std::string_view path) const {
  const Route* best = nullptr;
  Match result;
  std::vector<std::pair<std::string, std::string>> params;
  std::vector<int> rank, best_rank;
  for (const auto& r : routes_) {
    if (!match_route(*r, path, params, rank)) continue;
    // Lists compare from the left, so an earlier segment outweighs later ones: for the path
    // "/a/b", the route "/a/b" ranks {0,0}, "/a/:x" {0,1} and "/:x/b" {1,0}. On a tie the route
    // added first stays.
    if (!best || rank < best_rank) {
      best = r.get();
      best_rank = rank;
      result.params = params;
    }
  }
  if (!best) return Match{};
  Method wanted = method == Method::Head ? Method::Get : method;
  for (const auto& [m, h] : best->methods) {
    if (m == wanted) {
      result.kind = Match::Kind::Found;
      result.handler = &h;
      return result;
    }
  }
  return Match{Match::Kind::MethodNotAllowed, nullptr, {}};
}

}  // namespace morvane::daemon::api
