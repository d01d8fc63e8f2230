// Automatic start of the mount program when the owner saved a session key.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/env/env.h"
#include "core/env/layout.h"
#include "daemon/node/services.h"
#include "daemon/runtime/runtime.h"

namespace morvane::daemon {

// How a started mount program ended, once it has (its reaper tells).
class MountProgramEnd {
 public:
  void set(int wait_status);
  // The wait status, once the program has ended within `limit`.
  std::optional<int> wait_for(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  std::optional<int> status_;
};
struct MountProgram {
  pid_t pid = -1;
  std::shared_ptr<MountProgramEnd> end;
};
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
  // The node's peer id, which its mount carries: another node's mount on the
  // mount point is never taken for this one's.
  std::string peer_id = {};
  // How long a mount program that ends at once is waited for, so that its
  // failure is logged with its own words.
  std::chrono::milliseconds mount_settle{2000};
  // How often the mount watch looks at the mount point.
  std::chrono::milliseconds watch_interval{2000};
  // The mount program last started, shared by the automatic start and the
  // watch after it: never two on their way to the mount point at once.
  std::shared_ptr<MountProgram> last_started = std::make_shared<MountProgram>();
  // What the automatic start and the watch after it share (they run one
  // after the other, never at once): a mount program started to mount the
  // node ended at once with a failure, so the watch tries again until the
  // mount serves; and the folders of files set aside from the mount point
  // that daemon.log has told of, each told once.
  struct Shared {
    bool retry_mount = false;
    std::set<std::string> aside_told;
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
};

// Loads session.key into the session keys and starts the mount program on
// `mountpoint` against the API at `api_url` (nothing: the mount program's
// default), unless the node's mount is already there; every outcome is a log
// line.
awaitable<void> run_autostart(std::string mountpoint, std::string token, AutostartDeps deps,
                              std::string api_url = {},
                              std::filesystem::path mount_table = "/proc/self/mounts");

// Keeps the node's mount served: every `deps.watch_interval` it looks at the
// mount point, and a dead mount of this node there (its program ended
// without an unmount: every call into it fails) is logged and, while the
// daemon holds the session key, a new mount program is started, which
// mounts in its place; failed attempts back off up to a minute, and one
// that ended at once is tried again also where it left no mount (files the
// mount would hide are then set aside first). With no key
// a dead mount found at the first look, left by an earlier run, is
// unmounted; a later one stays dead (calls fail) until 'morvane mount'.
awaitable<void> run_mount_watch(std::string mountpoint, std::string token, AutostartDeps deps,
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

// As spawn_mount_helper; the program's standard output and error go to
// `output_fd` when it is not -1.
MountProgram spawn_watched_mount_helper(core::env::Env& env, const std::string& program,
                                        const std::string& mountpoint, const std::string& token,
                                        const std::string& api_url, int output_fd);

}  // namespace morvane::daemon
