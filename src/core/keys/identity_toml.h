// Reading identity.conf. Kept apart from identity.h so that only the few
// files that parse TOML pay for its header.
#pragma once

#include <toml++/toml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/keys/identity.h"

namespace morvane::core {

// Parses text as a TOML table; a syntax error is core::Error with the
// reader's description and where it happened.
toml::table parse_toml_table(std::string_view text);

// Parses identity text as a TOML table; a syntax error is rethrown with the
// context "Parsing identity.conf" over the reader's message.
toml::table parse_identity_toml(std::string_view text);

// The value of `key` when it is a TOML string; otherwise
// IdentityError::missing_field ("Missing '{key}' in identity.conf").
std::string identity_string_field(const toml::table& table, std::string_view key);

// The low 32 bits of an integer value; `fallback` for anything else.
uint32_t identity_number_or_default(const toml::table& table, std::string_view key,
                                    uint32_t fallback);

// peer_id and argon2_salt_hex (required, in that order), the three numbers
// (defaults 65536, 3, 4) and the wrapped data key when it is a string.
IdentityFields identity_fields_from_table(const toml::table& table);

// Every member identity.conf may hold, read leniently: a text that is
// missing or not a TOML string is empty, a number that is missing or not an
// integer keeps its default (and an integer gives its low 32 bits). The one
// reading of the file's members for the daemon and the client.
IdentityToml identity_toml_from_table(const toml::table& table);
// The same from the file's text; nothing when it is not UTF-8 TOML. The
// parser's copies of the texts are wiped (the file holds key material).
std::optional<IdentityToml> read_identity_toml(std::string_view text);

}  // namespace morvane::core
