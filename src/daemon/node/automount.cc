#include "daemon/node/automount.h"

#include <sys/wait.h>


#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "core/keys/identity_file.h"
#include "core/mount_table.h"
#include "core/env/file_reads.h"
#include "daemon/logging/log_text.h"
#include "daemon/logging/logging.h"

namespace morvane::daemon {
namespace {

constexpr const char* kHelperName = "mount_morvane";

std::string_view trim(std::string_view s) {
  constexpr const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

std::optional<core::Key> parse_session_key_text(std::string_view text) {
  return core::from_hex_fixed<32>(trim(text));
}

std::string locate_mount_helper(core::env::Env& env) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto beside = self.parent_path() / kHelperName;
    if (path_exists(env, beside)) return beside.string();
  }
  for (const char* p : {"/usr/lib/morvane/mount_morvane", "/usr/local/bin/mount_morvane"}) {
    if (path_exists(env, p)) return p;
  }
  return kHelperName;
}

pid_t spawn_mount_helper(core::env::Env& env, const std::string& program,
                         const std::string& mountpoint, const std::string& token,
                         const std::string& api_url) {
  core::env::SpawnOptions o;
  // Every descriptor above 2 is closed in the child (Env::spawn): the mount
  // program must not hold the daemon's sockets once the daemon is gone.
  o.argv = {program, "--mountpoint", mountpoint};
  if (!api_url.empty()) o.argv.insert(o.argv.end(), {"--api", api_url});
  o.env_add = {{"MORVANE_TOKEN", token}, {"MORVANE_SESSION_READY", "1"}};
  struct WipeToken {
    core::env::SpawnOptions& o;
    ~WipeToken() { core::secure_zero(o.env_add[0].second); }
  } wipe{o};
  const pid_t pid = env.spawn(o);
  // The daemon does not watch the mount program, but it must not leave a
  // zombie behind when the program ends: a small thread waits for it.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return pid;
}

awaitable<void> run_autostart(std::string mountpoint, std::string token, AutostartDeps deps,
                              std::string api_url, std::filesystem::path mount_table) {
  // The token copy is wiped on every way out, the early ones included.
  struct WipeOnExit {
    std::string& text;
    ~WipeOnExit() { core::secure_zero(text); }
  } wipe_token{token};
  auto log = logger(kTargetDaemon);
  core::env::Env& env = deps.env;
  const auto key_path = deps.layout.session_key_path();
  if (!path_exists(env, key_path)) co_return;

  auto settle = deps.runtime.clock.sleep_for(std::chrono::milliseconds(500));
  co_await std::move(settle);

  struct ReadResult {
    core::SecretString text;
    std::error_code ec;
  };
  // Bounded, no links, no FIFOs: the key file must not stall or mislead us.
  auto job = [&env, layout = deps.layout] {
    ReadResult r;
    try {
      r.text = core::read_session_key_file(env, layout);
    } catch (const std::system_error& e) {
      r.ec = e.code();
    }
    return r;
  };
  auto read = co_await run_on(deps.runtime.blocking, std::move(job));
  if (read.ec) {
    log->warn("[autostart] Cannot read session.key: {}", read.ec.message());
    co_return;
  }
  auto key = parse_session_key_text(read.text.view());
  read.text.wipe();
  if (!key) {
    log->warn("[autostart] session.key has invalid format (must be 64 hex chars) \xE2\x80\x94 ignoring");
    co_return;
  }
  deps.session_keys.set(*key);
  core::secure_zero(key->data(), key->size());
  log->info("[autostart] Session key loaded from session.key");

  // On the blocking pool: the mount point may be a stale or hung mount of an
  // earlier run, and a stat there can stall a worker for good.
  auto probe = [&env, mountpoint] { return path_exists(env, mountpoint); };
  const bool mountpoint_exists = co_await run_on(deps.runtime.blocking, std::move(probe));
  if (!mountpoint_exists) {
    log->warn("[autostart] Mountpoint {} does not exist \xE2\x80\x94 skipping auto-mount",
              debug_quote(mountpoint));
    co_return;
  }
  // A mount program still serving from before (this daemon restarted under
  // it), or another node's mount on the same mount point: a second one would
  // stack on top of it.
  if (const auto table = core::read_mount_table(mount_table)) {
    const core::MountEntry* entry = core::find_mount(*table, mountpoint);
    if (entry != nullptr && core::is_morvane_mount(*entry)) {
      log->info("[autostart] {} is already mounted \xE2\x80\x94 skipping auto-mount",
                debug_quote(mountpoint));
      co_return;
    }
  }
  const std::string program = locate_mount_helper(env);
  try {
    pid_t pid = spawn_mount_helper(env, program, mountpoint, token, api_url);
    log->info("[autostart] {} started (pid={})", kHelperName, pid);
  } catch (const std::system_error& e) {
    log->warn("[autostart] Failed to spawn {}: {}", program, e.code().message());
  }
}

}  // namespace morvane::daemon
