// Automatic start of the mount program when the owner saved a session key.
#pragma once

#include <sys/types.h>

#include <memory>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/env/env.h"
#include "core/env/layout.h"
#include "daemon/node/services.h"
#include "daemon/runtime/runtime.h"

namespace morvane::daemon {

// The node's services the automatic start uses, handed over by the Node. A
// copy keeps them alive for as long as it is held.
struct AutostartDeps {
  core::env::Env& env;
  const core::env::NodeLayout& layout;
  SessionKeys& session_keys;
  // The node's clock (the settling wait) and the executor of its blocking
  // work (the key file, the mount point).
  NodeRuntime runtime;
  // What the references above live in.
  std::shared_ptr<const void> owner;
};

// Loads session.key into the session keys and starts the mount program on
// `mountpoint` against the API at `api_url` (nothing: the mount program's
// default), unless the node's mount is already there; every outcome is a log
// line.
awaitable<void> run_autostart(std::string mountpoint, std::string token, AutostartDeps deps,
                              std::string api_url = {},
                              std::filesystem::path mount_table = "/proc/self/mounts");

// The mount program beside the daemon, in the system places, or the bare
// name for a search-path lookup.
std::string locate_mount_helper(core::env::Env& env);

// 64 hex characters (either case) after trimming white space -> the key.
std::optional<core::Key> parse_session_key_text(std::string_view text);

// Starts `program` with "--mountpoint" and `mountpoint` (and "--api" and
// `api_url` when given) as its argument vector (no shell), the daemon's environment plus MORVANE_TOKEN and
// MORVANE_SESSION_READY=1, and no descriptor of the daemon's above 2. The
// child is reaped when it ends. Throws std::system_error when it cannot be
// started.
pid_t spawn_mount_helper(core::env::Env& env, const std::string& program,
                         const std::string& mountpoint, const std::string& token,
                         const std::string& api_url = {});

}  // namespace morvane::daemon
