/*
 * Builds the texts an identity is stored and carried in, and reads the carried one back. Encoding
 * goes from IdentityFields through JSON with a fixed member order to base64url behind the prefix.
 * Decoding undoes this step by step: prefix, length, base64, then a streaming JSON parse that
 * drives FieldsReader, whose first error ends the parse. A refusal becomes an IdentityError of the
 * kind that matches the step. The TOML side only writes, and refuses text that is not UTF-8, where
 * the JSON side replaces it.
 */
#include "core/keys/identity.h"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/api/json_record.h"
#include "core/keys/base64url.h"
#include "core/paths.h"
#include "core/toml_text.h"

namespace morvane::core {

IdentityError IdentityError::bad_prefix() {
  return IdentityError(
      Kind::BadPrefix,
      fmt::format("not a valid morvane identity string (expected prefix '{}')", kIdentityPrefix),
      "");
}
IdentityError IdentityError::corrupted() {
  return IdentityError(Kind::Corrupted, "identity string is corrupted (base64 decode failed)",
                       "");
}
// The reader's message is kept twice: inside the full text, and alone as the payload that debug()
// prints quoted.
IdentityError IdentityError::invalid_payload(std::string reader_message) {
  return IdentityError(Kind::InvalidPayload,
                       "identity string payload is invalid: " + reader_message, reader_message);
}
IdentityError IdentityError::missing_field(std::string_view key) {
  return IdentityError(Kind::MissingField, fmt::format("Missing '{}' in identity.conf", key),
                       std::string(key));
}
IdentityError IdentityError::serialize(std::string reason) {
  return IdentityError(Kind::Serialize, reason, reason);
}

std::string IdentityError::debug() const {
  switch (kind_) {
    case Kind::BadPrefix: return "BadPrefix";
    case Kind::Corrupted: return "Corrupted";
    case Kind::InvalidPayload: return fmt::format("InvalidPayload({:?})", payload_);
    case Kind::MissingField: return fmt::format("MissingField({:?})", payload_);
    case Kind::Serialize: return fmt::format("Serialize({:?})", payload_);
  }
  return "IdentityError";
}

namespace {

// identity.conf must stay valid TOML, so text that is not UTF-8 is refused.
std::string utf8_toml_string(std::string_view text) {
  if (!is_valid_utf8(text)) throw IdentityError::serialize("text is not valid UTF-8");
  return toml_basic_string(text);
}

}  // namespace

std::string IdentityToml::to_toml() const {
  return fmt::format(
      "peer_id = {}\nargon2_salt_hex = {}\nargon2_memory_kb = {}\nargon2_iterations = {}\n"
      "argon2_parallelism = {}\npassphrase_verifier_hex = {}\nwrapped_data_key_hex = {}\n",
      utf8_toml_string(peer_id), utf8_toml_string(argon2_salt_hex), argon2_memory_kb,
      argon2_iterations, argon2_parallelism, utf8_toml_string(passphrase_verifier_hex),
      utf8_toml_string(wrapped_data_key_hex));
}

std::string serialize_identity_toml(std::string_view peer_id, std::string_view salt_hex,
                                    uint32_t memory_kb, uint32_t iterations,
                                    uint32_t parallelism, std::string_view verifier_hex,
                                    std::string_view wrapped_key_hex) {
  const IdentityToml record{std::string(peer_id),      std::string(salt_hex),
                            memory_kb,                 iterations,
                            parallelism,               std::string(verifier_hex),
                            std::string(wrapped_key_hex)};
  // to_toml() runs inside the callback so that its IdentityError gets the context wrapped around
  // it.
  return with_context("Serializing identity.conf", [&] { return record.to_toml(); });
}

std::string encode_identity_string(const IdentityFields& f) {
  // ordered_json keeps the order of insertion, where plain nlohmann::json would sort the members
  // by name.
  nlohmann::ordered_json j;
  j["peer_id"] = f.peer_id;
  j["argon2_salt_hex"] = f.argon2_salt_hex;
  j["argon2_memory_kb"] = f.argon2_memory_kb;
  j["argon2_iterations"] = f.argon2_iterations;
  j["argon2_parallelism"] = f.argon2_parallelism;
  if (!f.wrapped_data_key_hex.empty()) j["wrapped_data_key_hex"] = f.wrapped_data_key_hex;
  // Texts that are not UTF-8 cannot be JSON; they are written with U+FFFD
  // instead so that encoding never fails.
  const std::string json = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return std::string(kIdentityPrefix) + base64url_encode(as_bytes(json));
}

namespace {

// Five required members, then the optional wrapped data key.
constexpr size_t kRequiredFields = 5;
// The order is a contract: an index here is the element's position in the array form, the slot in
// seen_, and the number by which is_text_field() and scalar() choose a member. The required names
// must stay first, since close() checks the first five.
constexpr std::array<std::string_view, 6> kFieldNames = {
    "peer_id",           "argon2_salt_hex",    "argon2_memory_kb",
    "argon2_iterations", "argon2_parallelism", "wrapped_data_key_hex"};

bool is_text_field(int field) { return field < 2 || field == 5; }
constexpr std::string_view kRecord = "struct IdentityFields";

// Streams the payload and fills IdentityFields, refusing duplicate fields,
// wrong types and numbers outside u32. Unknown members are skipped whole.
class FieldsReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  IdentityFields out;
  std::optional<std::string> error;

  bool null() override { return scalar("null", std::nullopt, nullptr); }
  bool boolean(bool v) override {
    return scalar(fmt::format("boolean `{}`", v), std::nullopt, nullptr);
  }
  // nlohmann reports negative integers here. They are passed on without a number but with the
  // negative flag, so -1 is an "invalid value", not an "invalid type".
  bool number_integer(number_integer_t v) override {
    return scalar(fmt::format("integer `{}`", v), v < 0 ? std::nullopt : std::optional(uint64_t(v)),
                  nullptr, v < 0);
  }
  bool number_unsigned(number_unsigned_t v) override {
    return scalar(fmt::format("integer `{}`", v), v, nullptr);
  }
  // An integer too large for 64 bits also arrives here, as a float, and gets a type error.
  bool number_float(number_float_t, const string_t& s) override {
    return scalar(fmt::format("floating point `{}`", s), std::nullopt, nullptr);
  }
  bool string(string_t& v) override {
    return scalar(fmt::format("string {}", nlohmann::json(v).dump(-1, ' ', false,
                                                                  nlohmann::json::error_handler_t::replace)),
                  std::nullopt, &v);
  }
  bool binary(binary_t&) override { return fail("unexpected binary value"); }
  bool start_object(std::size_t) override { return open(Mode::Object, "map"); }
  bool start_array(std::size_t) override { return open(Mode::Array, "sequence"); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    // Keys of nested objects belong to a skipped value, so a "peer_id" inside one neither sets the
    // target nor counts as a duplicate.
    if (depth_ != 1) return true;
    key_field_ = -1;
    for (int i = 0; i < static_cast<int>(kFieldNames.size()); ++i) {
      if (k == kFieldNames[i]) key_field_ = i;
    }
    // scalar() set seen_ when the first value arrived. Unknown names are not tracked and may
    // repeat.
    if (key_field_ >= 0 && seen_[key_field_])
      return fail(fmt::format("duplicate field `{}`", kFieldNames[key_field_]));
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    return fail(api::strip_exception_tag(ex.what()));
  }

 private:
  enum class Mode { None, Object, Array };

  // Keeps the first message and returns false, which makes sax_parse stop, so a callback can
  // return the result directly.
  bool fail(std::string msg) {
    if (!error) error = std::move(msg);
    return false;
  }

  // The field the next value at depth 1 belongs to, or -1 to skip it.
  int next_target() {
    if (mode_ == Mode::Object) return key_field_;
    // Elements past the last name count too, so that close() can report the true length. This must
    // run once per element: a second call would shift the fields behind it by one.
    const size_t index = array_len_++;
    return index < kFieldNames.size() ? static_cast<int>(index) : -1;
  }

  // The common path of the scalar callbacks. `number` and `text` say what the value can serve as,
  // `desc` how an error names it. At depth 0 the whole payload is a bare value; deeper than 1 the
  // value is part of a skipped one.
  bool scalar(std::string desc, std::optional<uint64_t> number, string_t* text,
              bool negative = false) {
    if (depth_ == 0) return fail(fmt::format("invalid type: {}, expected {}", desc, kRecord));
    if (depth_ > 1) return true;
    const int target = next_target();
    if (target < 0) return true;
    seen_[target] = true;
    if (is_text_field(target)) {
      if (text == nullptr) return fail(fmt::format("invalid type: {}, expected a string", desc));
      (target == 0   ? out.peer_id
       : target == 1 ? out.argon2_salt_hex
                     : out.wrapped_data_key_hex) = std::move(*text);
      return true;
    }
    if (!number || *number > UINT32_MAX) {
      // An integer outside u32 is a value error, anything else a type error: 4294967296 and -1
      // give "invalid value", 1.0 and "1" give "invalid type".
      const bool value_error = negative || number.has_value();
      return fail(fmt::format("invalid {}: {}, expected u32", value_error ? "value" : "type", desc));
    }
    const auto v = static_cast<uint32_t>(*number);
    (target == 2 ? out.argon2_memory_kb : target == 3 ? out.argon2_iterations
                                                       : out.argon2_parallelism) = v;
    return true;
  }

  bool open(Mode mode, std::string_view desc) {
    if (depth_ == 0) {
      mode_ = mode;
      depth_ = 1;
      return true;
    }
    // A container cannot fill a known field, so it is an error there. Otherwise the depth grows,
    // and scalar() ignores what follows until the matching close().
    if (depth_ == 1 && next_target() >= 0) {
      // next_target() has already counted this element, so its index is array_len_ - 1.
      const int target = mode_ == Mode::Object ? key_field_ : static_cast<int>(array_len_ - 1);
      return fail(fmt::format("invalid type: {}, expected {}", desc,
                              is_text_field(target) ? "a string" : "u32"));
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (depth_ != 0) return true;
    if (mode_ == Mode::Array) {
      // Elements past the sixth were skipped without an error, so an array of seven is refused
      // only here. Five elements leave the wrapped key empty.
      if (array_len_ < kRequiredFields || array_len_ > kFieldNames.size())
        return fail(fmt::format("invalid length {}, expected {} with 5 elements", array_len_,
                                kRecord));
      return true;
    }
    for (size_t i = 0; i < kRequiredFields; ++i) {
      if (!seen_[i]) return fail(fmt::format("missing field `{}`", kFieldNames[i]));
    }
    return true;
  }

  Mode mode_ = Mode::None;
  int depth_ = 0;
  int key_field_ = -1;
  size_t array_len_ = 0;
  std::array<bool, kFieldNames.size()> seen_{};
};

}  // namespace

IdentityFields decode_identity_string(std::string_view text) {
  if (text.size() <= 10 || text.substr(0, kIdentityPrefix.size()) != kIdentityPrefix)
    throw IdentityError::bad_prefix();
  const std::string_view encoded = text.substr(kIdentityPrefix.size());
  if (encoded.size() > kMaxIdentityPayloadChars)
    throw IdentityError::invalid_payload(
        fmt::format("encoded payload is longer than {} characters", kMaxIdentityPayloadChars));
  const auto json = base64url_decode(encoded);
  if (!json) throw IdentityError::corrupted();
  FieldsReader reader;
  const auto chars = as_chars(*json);
  // The final `true` is nlohmann's strict mode: anything but white space after the JSON value is
  // an error.
  const bool ok = nlohmann::json::sax_parse(chars.begin(), chars.end(), &reader,
                                            nlohmann::json::input_format_t::json, true);
  if (!ok || reader.error)
    throw IdentityError::invalid_payload(reader.error.value_or("malformed JSON"));
  return reader.out;
}

}  // namespace morvane::core
