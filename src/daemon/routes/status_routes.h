// GET /status: the node's version, identity, peers, space and mount in one report.
#pragma once

#include <string_view>

#include "core/api/records.h"
#include "core/keys/identity.h"
#include "core/version.h"
#include "daemon/api/http_types.h"
#include "daemon/routes/deps.h"
#include "daemon/runtime/runtime.h"

namespace morvane::daemon {

inline constexpr std::string_view kDaemonVersion = core::kVersion;

// GET /status: never fails.
awaitable<api::Response> handle_status(const routes::Deps& deps);

// Parts of /status that read files, exposed for tests: identity.conf's
// members, read leniently (empty or default when absent or mistyped).
using IdentityValues = core::IdentityToml;
IdentityValues read_identity_values(std::string_view identity_text);

}  // namespace morvane::daemon
