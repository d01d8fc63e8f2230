#include "daemon/node/automount.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "core/paths.h"
#include "daemon/node/app_state.h"
#include "daemon/node/fs_util.h"
#include "daemon/node/helpers.h"
#include "daemon/logging/logging.h"

extern char** environ;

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

bool starts_with(const char* entry, std::string_view prefix) {
  return std::strncmp(entry, prefix.data(), prefix.size()) == 0;
}

}  // namespace

std::optional<core::Key> parse_session_key_text(std::string_view text) {
  return core::from_hex_fixed<32>(trim(text));
}

std::string locate_mount_helper() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto beside = self.parent_path() / kHelperName;
    if (path_exists(beside)) return beside.string();
  }
  for (const char* p : {"/usr/lib/morvane/mount_morvane", "/usr/local/bin/mount_morvane"}) {
    if (path_exists(p)) return p;
  }
  return kHelperName;
}

pid_t spawn_mount_helper(const std::string& program, const std::string& mountpoint,
                         const std::string& token) {
  std::string token_var = "MORVANE_TOKEN=" + token;
  std::string ready_var = "MORVANE_SESSION_READY=1";
  std::vector<char*> env;
  for (char** e = environ; e && *e; ++e) {
    if (starts_with(*e, "MORVANE_TOKEN=") || starts_with(*e, "MORVANE_SESSION_READY=")) continue;
    env.push_back(*e);
  }
  env.push_back(token_var.data());
  env.push_back(ready_var.data());
  env.push_back(nullptr);

  std::string arg0 = program;
  std::string arg1 = "--mountpoint";
  std::string arg2 = mountpoint;
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};

  pid_t pid = 0;
  // A bare name is looked up on the search path; a path is used as it is.
  int rc = program.find('/') == std::string::npos
               ? ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, env.data())
               : ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, env.data());
  core::secure_zero(token_var);
  if (rc != 0) throw std::system_error(rc, std::generic_category());
  // The daemon does not watch the mount program, but it must not leave a
  // zombie behind when the program ends: a small thread waits for it.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return pid;
}

awaitable<void> run_autostart(std::string mountpoint, std::string token,
                              std::shared_ptr<AppState> state) {
  // The token copy is wiped on every way out, the early ones included.
  struct WipeOnExit {
    std::string& text;
    ~WipeOnExit() { core::secure_zero(text); }
  } wipe_token{token};
  auto log = logger(kTargetDaemon);
  const auto key_path = state->layout().session_key_path();
  if (!path_exists(key_path)) co_return;

  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(500));
  co_await timer.async_wait(asio::use_awaitable);

  struct ReadResult {
    std::optional<std::string> text;
    std::error_code ec;
  };
  auto job = [key_path] {
    ReadResult r;
    r.text = read_file(key_path, &r.ec);
    return r;
  };
  auto read = co_await run_blocking(std::move(job));
  if (!read.text) {
    log->warn("[autostart] Cannot read session.key: {}", read.ec.message());
    co_return;
  }
  auto key = parse_session_key_text(*read.text);
  core::secure_zero(*read.text);
  if (!key) {
    log->warn("[autostart] session.key has invalid format (must be 64 hex chars) \xE2\x80\x94 ignoring");
    co_return;
  }
  state->session_key().set(*key);
  core::secure_zero(key->data(), key->size());
  log->info("[autostart] Session key loaded from session.key");

  // On the blocking pool: the mount point may be a stale or hung mount of an
  // earlier run, and a stat there can stall a worker for good.
  auto probe = [mountpoint] { return path_exists(mountpoint); };
  const bool mountpoint_exists = co_await run_blocking(std::move(probe));
  if (!mountpoint_exists) {
    log->warn("[autostart] Mountpoint {} does not exist \xE2\x80\x94 skipping auto-mount",
              debug_quote(mountpoint));
    co_return;
  }
  const std::string program = locate_mount_helper();
  try {
    pid_t pid = spawn_mount_helper(program, mountpoint, token);
    log->info("[autostart] {} started (pid={})", kHelperName, pid);
  } catch (const std::system_error& e) {
    log->warn("[autostart] Failed to spawn {}: {}", program, e.code().message());
  }
}

}  // namespace morvane::daemon
