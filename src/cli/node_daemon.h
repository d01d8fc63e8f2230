// The node's own daemon and mount as the client finds them: through the
// node's pid file, config.conf and the mount table, never by a program name
// or a default that might belong to another node.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/daemon_pid.h"
#include "core/env/layout.h"

namespace morvane::cli {

inline constexpr const char* kNodeDefaultMountpoint = "/mnt/morvane";

// config.conf's [mount] mountpoint (the default when the file names none);
// nothing without a readable config.conf: a node that has never been set up
// has no mount of its own to look for.
std::optional<std::string> node_mountpoint(const core::env::NodeLayout& layout);

// The mount table shows this system's filesystem on `mountpoint`.
bool own_mount_present(const std::string& mountpoint,
                       const std::filesystem::path& table = "/proc/self/mounts");

// The node's running daemon (its pid file checked), or nothing.
std::optional<core::NodeDaemon> find_own_daemon(const core::env::NodeLayout& layout);

// How long `stop` (and init's and recover's stop) waits for the daemon to go.
inline constexpr std::chrono::seconds kDaemonExitWait{20};

struct StopResult {
  enum class Kind {
    NotRunning,   // no daemon of this node, and its API did not answer
    Stopped,      // it has exited
    StillRunning, // asked, or signalled, and still there after the wait
    Refused,      // /shutdown answered with another status
  } kind = Kind::NotRunning;
  int status = 0;  // the refusal's HTTP status
  pid_t pid = 0;   // the daemon's process id, when it was known
};

// Stops the node's daemon: `post_shutdown` sends POST /shutdown and answers
// its HTTP status, or nothing when the request could not be made. A daemon
// that cannot be reached is sent SIGTERM, but only when the pid file names a
// live daemon of this node. Waits up to `wait` for it to exit.
StopResult stop_node_daemon(const core::env::NodeLayout& layout,
                            const std::function<std::optional<int>()>& post_shutdown,
                            std::chrono::milliseconds wait = kDaemonExitWait);

// The size of a file, 0 when it cannot be read: where new lines will start.
uint64_t file_size_or_zero(const std::filesystem::path& file);
// The last `max_lines` non-empty lines written to `file` at or after
// `offset` (at most the last 64 KiB of them are read).
std::vector<std::string> tail_lines(const std::filesystem::path& file, uint64_t offset,
                                    size_t max_lines);

}  // namespace morvane::cli
