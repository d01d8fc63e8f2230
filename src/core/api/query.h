// Query strings of the local API: form-urlencoded pairs decoded into query
// records, and the encoding the callers use to build them.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/api/json_record.h"

namespace morvane::core::api {

// Decodes %XX escapes (an invalid escape stays as it is) and, when
// `plus_as_space`, '+' as a space. The result may not be valid UTF-8.
std::string percent_decode(std::string_view text, bool plus_as_space);

// Percent-encodes everything but unreserved characters (A-Z a-z 0-9 - . _ ~).
std::string percent_encode(std::string_view text);
// The same, keeping '/': a virtual path as the path of a URL.
std::string percent_encode_path(std::string_view path);

// "key=value&..." pairs, decoded, in order; empty pieces are skipped and a
// piece without '=' has an empty value. The texts may not be valid UTF-8.
std::vector<std::pair<std::string, std::string>> parse_query_pairs(std::string_view query);

// Builds "k1=v1&k2=v2" with both sides percent-encoded.
std::string build_query(const std::vector<std::pair<std::string, std::string>>& pairs);

// Reads a query string into text fields. Keys are matched exactly, unknown keys
// skipped; a repeated field key, an absent required one or a value that is not
// UTF-8 throws RecordError (Data) with e.g. "duplicate field `dest_path`".
void read_query_fields(std::string_view query, std::vector<FieldSlot>& slots);

template <Record T>
T read_query(std::string_view query) {
  T out{};
  auto slots = field_slots(out);
  read_query_fields(query, slots);
  return out;
}

}  // namespace morvane::core::api
