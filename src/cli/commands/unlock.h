// Opening the node's data key with the owner's passphrase: the steps that
// start, mount, save-key and passwd share.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/keys/passphrase_keys.h"
#include "core/keys/passphrase_prompt.h"

namespace morvane::cli {

// The identity values a passphrase needs, as the daemon's status or
// identity.conf give them.
struct IdentityKeys {
  std::string salt_hex;
  core::Argon2Params params;
  std::string verifier_hex;
  std::string wrapped_hex;
};

// From a status parsed as a generic JSON value: texts only when they are
// strings (else empty), numbers only when non-negative whole numbers, taken
// as their low 32 bits (else 65536, 3 and 4).
IdentityKeys identity_keys_from_json(const nlohmann::json& status);

struct Unlocked {
  core::SecretKey derived;
  core::SecretKey data;
};

// Where the passphrase comes from and what the failures say.
struct PassphraseAsk {
  std::string_view no_salt_text;  // the error for an empty salt
  std::string_view prompt_key;    // catalogue key of the prompt
  std::string_view read_context;  // context over a failed read
  // The passphrase when it is already known (MORVANE_PASSPHRASE): nothing
  // is asked.
  const core::SecretString* given = nullptr;
};

// Decodes the salt, asks for the passphrase without echo (unless given), derives the key,
// checks the verifier and unwraps the data key (the derived key itself when
// there is no wrapped key). A wrong passphrase fails with the translated
// mount_wrong_passphrase text. The typed passphrase is wiped.
Unlocked unlock_data_key(const IdentityKeys& id, const PassphraseAsk& ask);

// The verifier to send with a key: empty when the identity has one, else a
// fresh one under the derived key ("Creating verifier: {}" on failure).
std::string verifier_to_send(const IdentityKeys& id, const core::SecretKey& derived);

// {"key_hex": lowercase hex of the key, "verifier_hex": ...}; the caller
// wipes it after sending.
std::string session_key_body(const core::SecretKey& key, std::string_view verifier_hex);

// Lowercase hex of a key; wipe it after use.
std::string key_hex(const core::SecretKey& key);

}  // namespace morvane::cli
