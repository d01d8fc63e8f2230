// Status, quota, session-key and shutdown routes of the local API.
#pragma once

#include <string>
#include <string_view>

#include "core/api/records.h"
#include "core/keys/identity.h"
#include "core/version.h"
#include "daemon/api/http_types.h"
#include "daemon/runtime/runtime.h"

namespace morvane::daemon {

class AppState;

inline constexpr std::string_view kDaemonVersion = core::kVersion;

// GET /status: never fails.
awaitable<api::Response> handle_status(AppState& state);
// GET /quota: 500 with the quota database's error text when its row cannot be read.
awaitable<api::Response> handle_quota(AppState& state);
// POST /session/key: 204, or 400 for a key that is not 64 hex characters.
awaitable<api::Response> handle_set_session_key(AppState& state,
                                                const core::api::SetSessionKeyBody& body);
// DELETE /session/key: 204.
awaitable<api::Response> handle_clear_session_key(AppState& state);
// POST /shutdown: fires the shutdown signal once; 204.
awaitable<api::Response> handle_shutdown(AppState& state);

// Parts of /status that read files, exposed for tests: identity.conf's
// members, read leniently (empty or default when absent or mistyped).
using IdentityValues = core::IdentityToml;
IdentityValues read_identity_values(std::string_view identity_text);

// The identity text with a passphrase_verifier_hex line added, or nothing
// when the text already names that key.
std::optional<std::string> add_verifier_line(std::string_view identity_text,
                                             std::string_view verifier);

}  // namespace morvane::daemon
