// An identity with cheap Argon2 numbers for the command tests: its status
// body as the daemon reports it and its identity.conf text.
#pragma once

#include <fmt/format.h>

#include <string>

#include "core/keys/identity.h"
#include "core/keys/passphrase_keys.h"

namespace morvane::cli::testing {

// Derives a key from the passphrase and a fresh random salt, then keeps the data key beside the
// texts needed to check and unlock it. Both renderings read the same fields, so the status body
// and the identity.conf of one object agree.
struct KeyedIdentity {
  explicit KeyedIdentity(const std::string& passphrase, bool wrapped_key = true) {
    const auto s = core::random_array<16>();
    salt_hex = core::to_hex(s);
    const auto derived = core::derive_key(passphrase, s, params);
    // Without a wrapped key the derived key is itself the data key, and wrapped stays empty in
    // both renderings.
    data = wrapped_key ? core::random_array<32>() : derived.get();
    verifier = core::make_passphrase_verifier(derived.get());
    if (wrapped_key) wrapped = core::wrap_data_key(derived.get(), data);
  }
  std::string data_hex() const { return core::to_hex(data); }
  std::string status_json(const std::string& mountpoint) const {
    // Doubled braces print as single ones. The mountpoint goes in unescaped, so it must hold no
    // quote or backslash.
    return fmt::format(
        R"J({{"version":"0.1.0 (build 256)","peer_id":"{}","peers_count":2,"quota_used":0,)J"
        R"J("quota_total":1073741824,"uptime_secs":5,"mountpoint":"{}","mounted":false,)J"
        R"J("argon2_salt_hex":"{}","argon2_memory_kb":{},"argon2_iterations":{},)J"
        R"J("argon2_parallelism":{},"passphrase_verifier_hex":"{}","wrapped_data_key_hex":"{}"}})J",
        peer_id, mountpoint, salt_hex, params.memory_kb, params.iterations, params.parallelism,
        verifier, wrapped);
  }
  std::string toml() const {
    return core::serialize_identity_toml(peer_id, salt_hex, params.memory_kb, params.iterations,
                                         params.parallelism, verifier, wrapped);
  }

  std::string peer_id = std::string(64, 'a');
  // Set before the constructor body runs, which derives with them. Argon2 needs at least 8 KiB per
  // lane.
  core::Argon2Params params{8, 1, 1};
  std::string salt_hex, verifier, wrapped;
  core::Key data{};
};

}  // namespace morvane::cli::testing
