/*
 * Turns unusable request input into ApiFailure exceptions that carry the status and text to
 * answer. For a JSON body the content type is checked before the body is read, and a decoding
 * error is mapped afterwards. Query pairs are checked once they have been parsed.
 */
#include "daemon/api/extract.h"

#include <nlohmann/json.hpp>

#include "core/paths.h"

namespace morvane::daemon::api {

namespace {

std::string lower_trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

Response Response::json(const nlohmann::ordered_json& value, int status) {
  return json_text(core::api::dump_compact(value), status);
}

bool is_json_content_type(std::string_view value) {
  // With no ';' the whole value is taken; "Application/JSON ; charset=utf-8" becomes
  // "application/json".
  std::string essence = lower_trimmed(value.substr(0, value.find(';')));
  size_t slash = essence.find('/');
  if (slash == std::string::npos) return false;
  std::string_view type = std::string_view(essence).substr(0, slash);
  std::string_view subtype = std::string_view(essence).substr(slash + 1);
  if (type != "application" || subtype.empty()) return false;
  // The size test keeps substr in range and refuses a bare "+json", while "problem+json" passes on
  // its last five characters.
  return subtype == "json" || (subtype.size() > 5 && subtype.substr(subtype.size() - 5) == "+json");
}

void require_json_content_type(const Request& req) {
  auto ct = req.header("content-type");
  // A missing header is refused like a wrong one.
  if (!ct || !is_json_content_type(*ct)) {
    throw ApiFailure(415, "Expected request with `Content-Type: application/json`");
  }
}

void throw_body_failure(const core::api::RecordError& e) {
  // Only a Syntax error gives 400; every other kind falls through to 422.
  if (e.kind() == core::api::RecordError::Kind::Syntax) {
    throw ApiFailure(400, std::string("Failed to parse the request body as JSON: ") + e.what());
  }
  throw ApiFailure(422, std::string("Failed to deserialize the JSON body into the target type: ") + e.what());
}

std::vector<std::pair<std::string, std::string>> query_pairs(const Request& req) {
  auto pairs = core::api::parse_query_pairs(req.query);
  // Keys are checked as well as values, and one bad pair rejects the whole query.
  for (const auto& [k, v] : pairs) {
    if (!core::is_valid_utf8(k) || !core::is_valid_utf8(v)) {
      throw ApiFailure(400, "Failed to deserialize query string: invalid UTF-8");
    }
  }
  return pairs;
}

}  // namespace morvane::daemon::api
