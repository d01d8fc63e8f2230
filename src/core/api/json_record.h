// JSON form of the API's records: one field table per record drives a compact
// writer (members in declaration order), a strict streaming reader for request
// bodies (duplicate, missing and wrongly typed fields refused, exact number
// kinds) and a document reader for the answers the client reads back.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/api/record_fields.h"
#include "core/error.h"

namespace morvane::core::api {

// A JSON text that does not decode into a record. Syntax: not well-formed
// JSON. Data: well-formed, but not the record. what() is the description,
// e.g. "missing field `chunk_index`".
class RecordError : public Error {
 public:
  enum class Kind { Syntax, Data };
  static RecordError syntax(std::string description) { return RecordError(Kind::Syntax, std::move(description)); }
  static RecordError data(std::string description) { return RecordError(Kind::Data, std::move(description)); }
  Kind kind() const { return kind_; }
  std::string debug() const override;

 private:
  RecordError(Kind kind, std::string d) : Error(std::move(d)), kind_(kind) {}
  Kind kind_;
};

// The JSON reader's message without its "[json.exception.parse_error.101] "
// tag, as error texts show it.
std::string strip_exception_tag(std::string_view what);

// Kinds of fields the streaming reader understands.
enum class FieldKind { String, OptString, U64, U32, I64, F64, Bool, OptI64, StringList };

template <class M>
constexpr FieldKind field_kind() {
  if constexpr (std::is_same_v<M, std::string>) return FieldKind::String;
  else if constexpr (std::is_same_v<M, std::optional<std::string>>) return FieldKind::OptString;
  else if constexpr (std::is_same_v<M, std::uint64_t>) return FieldKind::U64;
  else if constexpr (std::is_same_v<M, std::uint32_t>) return FieldKind::U32;
  else if constexpr (std::is_same_v<M, std::int64_t>) return FieldKind::I64;
  else if constexpr (std::is_same_v<M, double>) return FieldKind::F64;
  else if constexpr (std::is_same_v<M, bool>) return FieldKind::Bool;
  else if constexpr (std::is_same_v<M, std::optional<std::int64_t>>) return FieldKind::OptI64;
  else if constexpr (std::is_same_v<M, std::vector<std::string>>) return FieldKind::StringList;
  else static_assert(sizeof(M) == 0, "field type not supported by the streaming reader");
}

struct FieldSlot {
  std::string_view name;
  bool required;
  FieldKind kind;
  void* target;  // points at the member, of the type `kind` names
};

template <Record T>
std::vector<FieldSlot> field_slots(T& out) {
  std::vector<FieldSlot> slots;
  std::apply(
      [&](const auto&... f) {
        (slots.push_back(FieldSlot{f.name, f.required,
                                   field_kind<std::remove_cvref_t<decltype(out.*(f.member))>>(),
                                   static_cast<void*>(&(out.*(f.member)))}),
         ...);
      },
      RecordInfo<T>::fields);
  return slots;
}

// Streams `text` into the slots. The text must be one JSON object with only
// white space after it. Throws RecordError (Syntax before Data: a body that is
// not well-formed is reported as such even when it also has a wrong field).
void read_flat_record(std::string_view text, std::string_view record_name,
                      std::vector<FieldSlot>& slots);

// Strict reading of a request body.
template <Record T>
T read_json_record(std::string_view text) {
  T out{};
  auto slots = field_slots(out);
  read_flat_record(text, RecordInfo<T>::name, slots);
  return out;
}

// ---- writing ----

template <class M>
nlohmann::ordered_json json_value(const M& v);

template <Record T>
nlohmann::ordered_json to_json(const T& record) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  std::apply([&](const auto&... f) { ((j[std::string(f.name)] = json_value(record.*(f.member))), ...); },
             RecordInfo<T>::fields);
  return j;
}

template <class M>
nlohmann::ordered_json json_value(const M& v) {
  if constexpr (Record<M>) {
    return to_json(v);
  } else if constexpr (std::is_same_v<M, double>) {
    return std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json(nullptr);
  } else if constexpr (requires { typename M::value_type; v.has_value(); }) {
    return v ? json_value(*v) : nlohmann::ordered_json(nullptr);
  } else if constexpr (requires { typename M::value_type; v.begin(); } && !std::is_same_v<M, std::string>) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const auto& e : v) a.push_back(json_value(e));
    return a;
  } else {
    static_assert(std::is_constructible_v<nlohmann::ordered_json, const M&>,
                  "no field table for this type: include the header that defines its MORVANE_RECORD");
    return nlohmann::ordered_json(v);
  }
}

// Compact text; invalid UTF-8 in a string is replaced rather than thrown on.
std::string dump_compact(const nlohmann::ordered_json& j);

template <class T>
std::string to_json_text(const T& value) {
  return dump_compact(json_value(value));
}

// ---- document reading (answers read back by the client and mount program) ----

// "string \"abc\"", "integer `5`", "floating point `1.5`", "boolean `true`",
// "null", "map", "sequence".
std::string describe_json(const nlohmann::json& j);

template <class M>
void read_value(const nlohmann::json& j, M& out);

template <Record T>
T from_json(const nlohmann::json& j) {
  if (!j.is_object()) {
    throw RecordError::data("invalid type: " + describe_json(j) + ", expected struct " +
                            std::string(RecordInfo<T>::name));
  }
  T out{};
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fld) {
          auto it = j.find(std::string(fld.name));
          if (it == j.end()) {
            if (fld.required) throw RecordError::data("missing field `" + std::string(fld.name) + "`");
            return;
          }
          read_value(*it, out.*(fld.member));
        };
        (one(f), ...);
      },
      RecordInfo<T>::fields);
  return out;
}

template <class M>
void read_value(const nlohmann::json& j, M& out) {
  auto fail = [&](std::string_view expected) {
    throw RecordError::data("invalid type: " + describe_json(j) + ", expected " + std::string(expected));
  };
  if constexpr (Record<M>) {
    out = from_json<M>(j);
  } else if constexpr (std::is_same_v<M, std::string>) {
    if (!j.is_string()) fail("a string");
    out = j.get<std::string>();
  } else if constexpr (std::is_same_v<M, bool>) {
    if (!j.is_boolean()) fail("a boolean");
    out = j.get<bool>();
  } else if constexpr (std::is_same_v<M, double>) {
    if (j.is_null()) out = std::nan("");
    else if (j.is_number()) out = j.get<double>();
    else fail("f64");
  } else if constexpr (std::is_same_v<M, std::uint64_t> || std::is_same_v<M, std::uint32_t>) {
    constexpr std::string_view name = std::is_same_v<M, std::uint64_t> ? "u64" : "u32";
    if (j.is_number_unsigned()) {
      auto v = j.get<std::uint64_t>();
      if (v > std::numeric_limits<M>::max()) {
        throw RecordError::data("invalid value: integer `" + std::to_string(v) + "`, expected " + std::string(name));
      }
      out = static_cast<M>(v);
    } else if (j.is_number_integer()) {
      auto v = j.get<std::int64_t>();
      if (v < 0) throw RecordError::data("invalid value: integer `" + std::to_string(v) + "`, expected " + std::string(name));
      out = static_cast<M>(v);
    } else {
      fail(name);
    }
  } else if constexpr (std::is_same_v<M, std::int64_t>) {
    if (j.is_number_unsigned()) {
      auto v = j.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw RecordError::data("invalid value: integer `" + std::to_string(v) + "`, expected i64");
      }
      out = static_cast<std::int64_t>(v);
    } else if (j.is_number_integer()) {
      out = j.get<std::int64_t>();
    } else {
      fail("i64");
    }
  } else if constexpr (requires { typename M::value_type; out.has_value(); }) {
    if (j.is_null()) {
      out.reset();
    } else {
      typename M::value_type v{};
      read_value(j, v);
      out = std::move(v);
    }
  } else if constexpr (requires { typename M::value_type; out.push_back(std::declval<typename M::value_type>()); }) {
    if (!j.is_array()) fail("a sequence");
    out.clear();
    for (const auto& e : j) {
      typename M::value_type v{};
      read_value(e, v);
      out.push_back(std::move(v));
    }
  } else {
    static_assert(sizeof(M) == 0, "field type not supported");
  }
}

// Parses text into a document; syntax errors become RecordError::syntax.
nlohmann::json parse_json_document(std::string_view text);

template <class T>
T parse_json_value(std::string_view text) {
  T out{};
  read_value(parse_json_document(text), out);
  return out;
}

}  // namespace morvane::core::api
