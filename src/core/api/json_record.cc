/*
 * Reads one flat JSON object straight into variables the caller owns, and words JSON errors as
 * short texts. read_flat_record streams the text through FlatRecordReader: key() picks the slot,
 * and the value event that follows writes through the slot's target pointer according to its kind.
 * Values without a slot are skipped, with only their nesting depth tracked. Broken syntax is
 * reported ahead of a wrong value, even one found earlier. Targets are written during the parse,
 * so a throw can leave some of them already changed.
 */
#include "core/api/json_record.h"

namespace morvane::core::api {

std::string RecordError::debug() const {
  return std::string(kind_ == Kind::Syntax ? "Syntax(" : "Data(") + what() + ")";
}

// Invalid UTF-8 is replaced rather than thrown on, so building an error text from bad input cannot
// itself fail that way. Other non-ASCII characters stay unescaped.
std::string dump_compact(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Words a parsed value the way the streaming reader words its own, for example "integer `5`" or
// "string "a"" with the JSON quotes kept.
std::string describe_json(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::string: return "string " + dump_compact(j);
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_integer: return "integer `" + j.dump() + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + j.dump() + "`";
    case nlohmann::json::value_t::boolean: return std::string("boolean `") + (j.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::object: return "map";
    case nlohmann::json::value_t::array: return "sequence";
    default: return "value";
  }
}

// Cuts the library's leading tag: "[json.exception.parse_error.101] parse error at ..." becomes
// "parse error at ...". Text without a closing "] " comes back unchanged.
std::string strip_exception_tag(std::string_view what) {
  if (!what.empty() && what.front() == '[') {
    size_t end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

namespace {

std::string expected_text(FieldKind kind) {
  switch (kind) {
    case FieldKind::String:
    case FieldKind::OptString: return "a string";
    case FieldKind::U64: return "u64";
    case FieldKind::U32: return "u32";
    case FieldKind::I64:
    case FieldKind::OptI64: return "i64";
    case FieldKind::F64: return "f64";
    case FieldKind::Bool: return "a boolean";
    case FieldKind::StringList: return "a sequence";
  }
  return "a value";
}

// Streaming reader of one flat record. Syntax errors stop the parse; the first
// data error is kept while the rest of the text is still checked for syntax.
class FlatRecordReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Keeps a reference to the slots and later pointers into them, so the vector must not be resized
  // while the reader lives. seen_ holds one flag per slot.
  FlatRecordReader(std::string_view record_name, std::vector<FieldSlot>& slots)
      : record_name_(record_name), slots_(slots), seen_(slots.size(), false) {}

  std::optional<std::string> syntax_error;
  std::optional<std::string> data_error;

  bool null() override {
    if (in_list()) return list_item_error("null");
    return scalar("null", [&](FieldSlot& s) {
      if (s.kind == FieldKind::OptI64) {
        *static_cast<std::optional<std::int64_t>*>(s.target) = std::nullopt;
      } else if (s.kind == FieldKind::OptString) {
        *static_cast<std::optional<std::string>*>(s.target) = std::nullopt;
      } else if (s.kind == FieldKind::F64) {
        *static_cast<double*>(s.target) = std::nan("");
      } else {
        // Returning false makes scalar() report an invalid type; the other kinds have no way to
        // hold null.
        return false;
      }
      return true;
    });
  }

  bool boolean(bool v) override {
    std::string d = std::string("boolean `") + (v ? "true" : "false") + "`";
    if (in_list()) return list_item_error(d);
    return scalar(d, [&](FieldSlot& s) {
      if (s.kind != FieldKind::Bool) return false;
      *static_cast<bool*>(s.target) = v;
      return true;
    });
  }

  bool number_integer(number_integer_t v) override {
    std::string d = "integer `" + std::to_string(v) + "`";
    if (in_list()) return list_item_error(d);
    // The parser sends negative numbers here, but "-0" also arrives, as 0. Passing it on lets
    // unsigned fields accept it.
    if (v >= 0) return number_unsigned(static_cast<number_unsigned_t>(v));
    return scalar(d, [&](FieldSlot& s) {
      switch (s.kind) {
        case FieldKind::I64: *static_cast<std::int64_t*>(s.target) = v; return true;
        case FieldKind::OptI64: *static_cast<std::optional<std::int64_t>*>(s.target) = v; return true;
        case FieldKind::F64: *static_cast<double*>(s.target) = static_cast<double>(v); return true;
        case FieldKind::U64:
        case FieldKind::U32:
          // A negative number is the right type but out of range, so -1 for a U32 gives "invalid
          // value: integer `-1`, expected u32". Returning true keeps scalar() from adding its type
          // error.
          value_error("invalid value: " + d + ", expected " + expected_text(s.kind));
          return true;
        default: return false;
      }
    });
  }

  bool number_unsigned(number_unsigned_t v) override {
    std::string d = "integer `" + std::to_string(v) + "`";
    if (in_list()) return list_item_error(d);
    return scalar(d, [&](FieldSlot& s) {
      switch (s.kind) {
        case FieldKind::U64: *static_cast<std::uint64_t*>(s.target) = v; return true;
        case FieldKind::U32:
          // 4294967295 still fits; 4294967296 is reported and the target stays untouched.
          if (v > 0xFFFFFFFFull) value_error("invalid value: " + d + ", expected u32");
          else *static_cast<std::uint32_t*>(s.target) = static_cast<std::uint32_t>(v);
          return true;
        case FieldKind::I64:
        case FieldKind::OptI64:
          // The check comes before the cast: 9223372036854775808 is one past the largest i64 and
          // would turn negative.
          if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            value_error("invalid value: " + d + ", expected i64");
          } else if (s.kind == FieldKind::I64) {
            *static_cast<std::int64_t*>(s.target) = static_cast<std::int64_t>(v);
          } else {
            *static_cast<std::optional<std::int64_t>*>(s.target) = static_cast<std::int64_t>(v);
          }
          return true;
        case FieldKind::F64: *static_cast<double*>(s.target) = static_cast<double>(v); return true;
        default: return false;
      }
    });
  }

  bool number_float(number_float_t v, const string_t& lexeme) override {
    std::string d = "floating point `" + lexeme + "`";
    if (in_list()) return list_item_error(d);
    return scalar(d, [&](FieldSlot& s) {
      if (s.kind != FieldKind::F64) return false;
      *static_cast<double*>(s.target) = v;
      return true;
    });
  }

  bool string(string_t& v) override {
    // The description is built before the value is moved into its target, since the error text
    // needs the content.
    std::string d = "string " + dump_compact(nlohmann::ordered_json(v));
    if (in_list()) {
      static_cast<std::vector<std::string>*>(list_->target)->push_back(v);
      return true;
    }
    return scalar(d, [&](FieldSlot& s) {
      if (s.kind == FieldKind::String) *static_cast<std::string*>(s.target) = std::move(v);
      else if (s.kind == FieldKind::OptString) *static_cast<std::optional<std::string>*>(s.target) = std::move(v);
      else return false;
      return true;
    });
  }

  // The interface requires this method, but JSON text has no binary values.
  bool binary(binary_t&) override { return true; }

  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      ++depth_;
      if (ignore_all_) return true;
      return true;
    }
    container_value("map");
    ++depth_;
    return true;
  }

  bool key(string_t& k) override {
    // Keys of nested objects are passed over, so an inner name equal to a field's cannot fill that
    // field.
    if (depth_ != 1 || ignore_all_) return true;
    // An unknown or duplicate key leaves no current field, so its value is skipped and a duplicate
    // keeps the first value.
    current_ = nullptr;
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i].name == k) {
        if (seen_[i]) {
          value_error("duplicate field `" + k + "`");
        } else {
          seen_[i] = true;
          current_ = &slots_[i];
        }
        break;
      }
    }
    return true;
  }

  bool end_object() override {
    --depth_;
    // Only the record's own closing brace gets here with depth 0. The first missing field in slot
    // order is named; one with a wrong value counts as seen.
    if (depth_ == 0 && !ignore_all_) {
      for (size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i].required && !seen_[i]) {
          value_error("missing field `" + std::string(slots_[i].name) + "`");
          break;
        }
      }
    }
    return true;
  }

  bool start_array(std::size_t) override {
    if (depth_ == 0) {
      // Only an object is a record.
      value_error("invalid type: sequence, expected struct " + std::string(record_name_));
      ignore_all_ = true;
      ++depth_;
      return true;
    }
    if (depth_ == 1 && !ignore_all_ && current_ && current_->kind == FieldKind::StringList) {
      list_ = current_;
      // Clearing at the opening bracket replaces earlier content, so [] gives an empty list.
      static_cast<std::vector<std::string>*>(list_->target)->clear();
      current_ = nullptr;
      ++depth_;
      return true;
    }
    container_value("sequence");
    ++depth_;
    return true;
  }

  bool end_array() override {
    --depth_;
    // Back at depth 1 the list is finished; an array nested inside it ends at depth 2 and leaves
    // it open.
    if (depth_ == 1) list_ = nullptr;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    syntax_error = strip_exception_tag(ex.what());
    // False stops the parse, whereas data errors return true so that the remaining syntax is still
    // checked.
    return false;
  }

 private:
  // The depth test excludes values nested deeper inside a list item, which was already reported as
  // a whole.
  bool in_list() const { return list_ != nullptr && depth_ == 2; }

  bool list_item_error(const std::string& d) {
    value_error("invalid type: " + d + ", expected a string");
    return true;
  }

  void value_error(std::string text) {
    // Later errors often follow from the first, so only the first is kept.
    if (!data_error) data_error = std::move(text);
  }

  // A scalar at the top level, as a field's value, or somewhere to be skipped.
  template <class Apply>
  bool scalar(const std::string& description, Apply apply) {
    if (depth_ == 0) {
      value_error("invalid type: " + description + ", expected struct " + std::string(record_name_));
      return true;
    }
    if (depth_ != 1 || ignore_all_ || !current_) return true;
    FieldSlot& slot = *current_;
    // Cleared before the write because a field takes exactly one value.
    current_ = nullptr;
    if (!apply(slot)) value_error("invalid type: " + description + ", expected " + expected_text(slot.kind));
    return true;
  }

  void container_value(const char* what) {
    if (depth_ == 1 && !ignore_all_ && current_) {
      value_error(std::string("invalid type: ") + what + ", expected " + expected_text(current_->kind));
      current_ = nullptr;
    } else if (in_list()) {
      value_error(std::string("invalid type: ") + what + ", expected a string");
    }
  }

  std::string_view record_name_;
  std::vector<FieldSlot>& slots_;
  std::vector<bool> seen_;
  // 0 outside the top value, 1 inside the record, 2 or more inside a list or a skipped value.
  int depth_ = 0;
  bool ignore_all_ = false;
  FieldSlot* current_ = nullptr;
  FieldSlot* list_ = nullptr;
};

}  // namespace

void read_flat_record(std::string_view text, std::string_view record_name, std::vector<FieldSlot>& slots) {
  FlatRecordReader reader(record_name, slots);
  // Text after the closing brace is a syntax error too, as the parser is strict by default.
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &reader);
  // With a U64 field n, the text {"n":"x" records a type error, then ends too early, and the
  // caller gets the syntax error.
  if (!ok || reader.syntax_error) {
    throw RecordError::syntax(reader.syntax_error.value_or("invalid JSON"));
  }
  if (reader.data_error) throw RecordError::data(*reader.data_error);
}

nlohmann::json parse_json_document(std::string_view text) {
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    throw RecordError::syntax(strip_exception_tag(e.what()));
  }
}

}  // namespace morvane::core::api
