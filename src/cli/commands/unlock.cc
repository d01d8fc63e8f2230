/*
 * Turns a passphrase and the identity values of a status into the node's keys, and prepares the
 * texts that go out with a key. identity_keys_from_json collects the values, unlock_data_key
 * derives, checks and unwraps with them, and verifier_to_send and session_key_body work from its
 * result. Absent or mistyped members do not fail while they are read: they become empty texts or
 * default numbers, and a missing salt is first refused in unlock_data_key.
 */
#include "cli/commands/unlock.h"

#include <fmt/format.h>

#include "cli/helpers.h"
#include "core/keys/passphrase_prompt.h"

namespace morvane::cli {
namespace {

std::string text_member(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return "";
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

uint32_t number_member(const nlohmann::json& j, const char* key, uint32_t fallback) {
  if (!j.is_object()) return fallback;
  const auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return fallback;
  if (it->is_number_unsigned()) return static_cast<uint32_t>(it->get<uint64_t>());
  // Parsed JSON text stores non-negative integers as unsigned, so from such text only negatives
  // get here, and -1 gives the fallback instead of wrapping to 4294967295.
  const int64_t v = it->get<int64_t>();
  return v < 0 ? fallback : static_cast<uint32_t>(v);
}

}  // namespace

IdentityKeys identity_keys_from_json(const nlohmann::json& status) {
  IdentityKeys id;
  id.salt_hex = text_member(status, "argon2_salt_hex");
  id.params.memory_kb = number_member(status, "argon2_memory_kb", 65536);
  id.params.iterations = number_member(status, "argon2_iterations", 3);
  id.params.parallelism = number_member(status, "argon2_parallelism", 4);
  id.verifier_hex = text_member(status, "passphrase_verifier_hex");
  id.wrapped_hex = text_member(status, "wrapped_data_key_hex");
  return id;
}

Unlocked unlock_data_key(const IdentityKeys& id, const PassphraseAsk& ask) {
  if (id.salt_hex.empty()) throw core::Error(std::string(ask.no_salt_text));
  const core::Bytes salt = core::with_context("Decoding argon2_salt_hex", [&] {
    auto bytes = core::from_hex(id.salt_hex);
    if (!bytes) throw core::Error("Invalid character or odd length in hex text");
    return *bytes;
  });
  core::SecretString passphrase = ask.given != nullptr ? core::SecretString(ask.given->view())
                                                       : core::with_context(ask.read_context, [&] {
                                                           return core::read_passphrase(i18n::translate(ask.prompt_key));
                                                         });
  Unlocked keys;
  keys.derived = make_key_derivation_error(
      [&] { return core::derive_key(passphrase.view(), salt, id.params); });
  // Nothing below needs the passphrase, so it is wiped before the checks that may throw.
  passphrase.wipe();
  if (!core::check_passphrase_verifier(keys.derived.get(), id.verifier_hex))
    throw core::Error(i18n::translate("mount_wrong_passphrase"));
  keys.data = make_wrong_passphrase_error(
      [&] { return core::unwrap_data_key(keys.derived.get(), id.wrapped_hex); });
  return keys;
}

std::string verifier_to_send(const IdentityKeys& id, const core::SecretKey& derived) {
  if (!id.verifier_hex.empty()) return "";
  try {
    return core::make_passphrase_verifier(derived.get());
  } catch (const core::CryptoError& e) {
    throw core::Error(fmt::format("Creating verifier: {}", e.what()));
  }
}

std::string key_hex(const core::SecretKey& key) {
  return core::to_hex(core::ByteView(key.data(), key.size()));
}

std::string session_key_body(const core::SecretKey& key, std::string_view verifier_hex) {
  // Written by hand so that no JSON document keeps an unwiped copy of the
  // key; both values are hex digits and ':' only, nothing to escape.
  std::string hex = key_hex(key);
  std::string body;
  // The fixed text takes 32 characters, so 48 leaves room and the appends never reallocate. A
  // reallocation would leave part of the key behind in freed memory, where the caller's wipe
  // cannot reach it.
  body.reserve(48 + hex.size() + verifier_hex.size());
  body.append(R"({"key_hex":")").append(hex).append(R"(","verifier_hex":")");
  body.append(verifier_hex).append(R"("})");
  core::secure_zero(hex);
  return body;
}

}  // namespace morvane::cli
