#include "core/keys/identity_toml.h"

#include <fmt/format.h>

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
  if (const auto* s = table.get_as<std::string>(key)) return s->get();
  throw IdentityError::missing_field(key);
}

uint32_t identity_number_or_default(const toml::table& table, std::string_view key,
                                    uint32_t fallback) {
  if (const auto* n = table.get_as<int64_t>(key)) return static_cast<uint32_t>(n->get());
  return fallback;
}

IdentityFields identity_fields_from_table(const toml::table& table) {
  IdentityFields f;
  f.peer_id = identity_string_field(table, "peer_id");
  f.argon2_salt_hex = identity_string_field(table, "argon2_salt_hex");
  f.argon2_memory_kb = identity_number_or_default(table, "argon2_memory_kb", 65536);
  f.argon2_iterations = identity_number_or_default(table, "argon2_iterations", 3);
  f.argon2_parallelism = identity_number_or_default(table, "argon2_parallelism", 4);
  if (const auto* w = table.get_as<std::string>("wrapped_data_key_hex")) f.wrapped_data_key_hex = w->get();
  return f;
}

}  // namespace morvane::core
