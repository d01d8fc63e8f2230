/*
 * Turns identity text into typed values in two ways. For callers that want errors,
 * parse_identity_toml throws with a context and identity_fields_from_table insists on two members.
 * read_identity_toml returns nothing for text it cannot parse and tolerates gaps. Both table
 * readings go through identity_toml_from_table, so they agree on every value.
 */
#include "core/keys/identity_toml.h"

#include <fmt/format.h>

#include "core/bytes.h"
#include "core/paths.h"

namespace morvane::core {

toml::table parse_toml_table(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    throw Error(fmt::format("{} at line {}, column {}", e.description(), at.line, at.column));
  }
}

toml::table parse_identity_toml(std::string_view text) {
  return with_context("Parsing identity.conf", [&] { return parse_toml_table(text); });
}

std::string identity_string_field(const toml::table& table, std::string_view key) {
  // get_as gives null for an absent key and for another type alike, so peer_id = 5 is reported as
  // missing too.
  if (const auto* s = table.get_as<std::string>(key)) return s->get();
  throw IdentityError::missing_field(key);
}

uint32_t identity_number_or_default(const toml::table& table, std::string_view key,
                                    uint32_t fallback) {
  // An integer 0 counts as a value and is kept; an absent key or a quoted "3" gives the fallback.
  if (const auto* n = table.get_as<int64_t>(key)) return static_cast<uint32_t>(n->get());
  return fallback;
}

IdentityFields identity_fields_from_table(const toml::table& table) {
  // The two members an identity cannot do without, named in this order.
  identity_string_field(table, "peer_id");
  // Both results are dropped: the calls are here for their exception, since the reader below turns
  // a gap into an empty string.
  identity_string_field(table, "argon2_salt_hex");
  return identity_toml_from_table(table).fields();
}

IdentityToml identity_toml_from_table(const toml::table& table) {
  // Supplies the fallback numbers, so they are not repeated here.
  const IdentityToml defaults;
  const auto text = [&](std::string_view key) {
    const auto* s = table.get_as<std::string>(key);
    return s ? s->get() : std::string();
  };
  IdentityToml r;
  r.peer_id = text("peer_id");
  r.argon2_salt_hex = text("argon2_salt_hex");
  r.argon2_memory_kb = identity_number_or_default(table, "argon2_memory_kb", defaults.argon2_memory_kb);
  r.argon2_iterations =
      identity_number_or_default(table, "argon2_iterations", defaults.argon2_iterations);
  r.argon2_parallelism =
      identity_number_or_default(table, "argon2_parallelism", defaults.argon2_parallelism);
  r.passphrase_verifier_hex = text("passphrase_verifier_hex");
  r.wrapped_data_key_hex = text("wrapped_data_key_hex");
  return r;
}

namespace {

void wipe_strings(toml::node& n) {
  if (auto* s = n.as_string()) {
    secure_zero(s->get());
  } else if (auto* t = n.as_table()) {
    for (auto&& [k, v] : *t) wipe_strings(v);
  } else if (auto* a = n.as_array()) {
    for (auto& v : *a) wipe_strings(v);
  }
}

}  // namespace

std::optional<IdentityToml> read_identity_toml(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  IdentityToml r = identity_toml_from_table(table);
  // Must come after the strings have been copied into r, because it clears them in place.
  wipe_strings(table);
  return r;
}

}  // namespace morvane::core
