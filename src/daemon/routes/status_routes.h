// GET /status: the node's version, identity, peers, space and mount in one report.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/api/records.h"
#include "core/env/layout.h"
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

// Room on one disk: free for the daemon, and the disk's size.
struct DiskRoom {
  uint64_t free_bytes = 0;
  uint64_t size_bytes = 0;
};
// The folders the node writes: the inbox, the chunk store and the databases'.
std::vector<std::filesystem::path> node_write_dirs(const core::env::NodeLayout& layout);
// The disk with the least free room among those holding `dirs`; none when
// none can be looked at.
std::optional<DiskRoom> tightest_disk(const std::vector<std::filesystem::path>& dirs);

}  // namespace morvane::daemon
