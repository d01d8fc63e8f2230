// The manifest restore route: replaces the running node's manifest with an
// uploaded database, without a restart.
#pragma once

#include <cstdint>

#include "daemon/api/http_types.h"
#include "daemon/routes/deps.h"
#include "daemon/runtime/runtime.h"

namespace morvane::daemon {

// The largest manifest a restore takes (a node of millions of files).
inline constexpr std::uint64_t kRestoreBodyLimit = std::uint64_t{16} << 30;

// POST /admin/restore with the database as the raw body (streamed to a file,
// at most kRestoreBodyLimit bytes): 200 {"status":
// "restored"}; 400 "Empty manifest body" or "Not a valid morvane manifest
// database"; 500 "Writing temp manifest: {}", "Swapping manifest: {}" or
// "Re-opening manifest: {}", the node's manifest unchanged.
awaitable<api::Response> handle_restore_manifest(const routes::Deps& deps, api::Request& req);

}  // namespace morvane::daemon
