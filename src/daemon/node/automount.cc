#include "daemon/node/automount.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/env/child.h"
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

void MountProgramEnd::set(int wait_status) {
  {
    std::lock_guard lock(mutex_);
    status_ = wait_status;
  }
  ended_.notify_all();
}

std::optional<int> MountProgramEnd::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  ended_.wait_for(lock, limit, [this] { return status_.has_value(); });
  return status_;
}

MountProgram spawn_watched_mount_helper(core::env::Env& env, const std::string& program,
                                        const std::string& mountpoint, const std::string& token,
                                        const std::string& api_url, int output_fd) {
  core::env::SpawnOptions o;
  // Every descriptor above 2 is closed in the child (Env::spawn): the mount
  // program must not hold the daemon's sockets once the daemon is gone.
  o.argv = {program, "--mountpoint", mountpoint};
  if (!api_url.empty()) o.argv.insert(o.argv.end(), {"--api", api_url});
  o.env_add = {{"MORVANE_TOKEN", token}, {"MORVANE_SESSION_READY", "1"}};
  if (output_fd >= 0) {
    o.null_stdio = true;
    o.output_fd = output_fd;
  }
  struct WipeToken {
    core::env::SpawnOptions& o;
    ~WipeToken() { core::secure_zero(o.env_add[0].second); }
  } wipe{o};
  MountProgram child;
  child.pid = env.spawn(o);
  child.end = std::make_shared<MountProgramEnd>();
  // The daemon does not serve the mount program, but it must not leave a
  // zombie behind when the program ends: a small thread waits for it.
  std::thread([pid = child.pid, end = child.end] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    end->set(status);
  }).detach();
  return child;
}

pid_t spawn_mount_helper(core::env::Env& env, const std::string& program,
                         const std::string& mountpoint, const std::string& token,
                         const std::string& api_url) {
  return spawn_watched_mount_helper(env, program, mountpoint, token, api_url, -1).pid;
}

namespace {

// What the mount point is ready for.
struct MountPlace {
  enum class Kind {
    Free,       // nothing there: mount
    Dead,       // the node's mount, whose program is gone: the mount program clears it
    Mounted,    // the node's mount is live
    OtherNode,  // another node's mount
    Foreign,    // another filesystem
    Missing,
    NotFolder,
    Unusable,   // cannot be looked at
    HidesFiles,
  } kind = Kind::Free;
  std::string resolved;  // where the mount goes: links in the path followed
  std::string detail;    // a type, an error text, or the files' names
};

MountPlace look_at_mountpoint(const std::string& mountpoint, const std::string& peer_id,
                              const std::filesystem::path& mount_table) {
  MountPlace place;
  place.resolved = core::resolve_mountpoint(mountpoint);
  const auto table = core::read_mount_table(mount_table);
  const core::MountAt at =
      table ? core::mount_owner(*table, place.resolved, peer_id, /*node_mountpoint=*/true) : core::MountAt{};
  struct stat st {};
  const bool stat_ok = ::stat(place.resolved.c_str(), &st) == 0;
  const int stat_error = stat_ok ? 0 : errno;
  using K = MountPlace::Kind;
  switch (at.owner) {
    case core::MountOwner::Own:
      place.kind = stat_error == ENOTCONN ? K::Dead : K::Mounted;
      return place;
    case core::MountOwner::OtherNode:
      place.kind = K::OtherNode;
      return place;
    case core::MountOwner::Foreign:
      place.kind = K::Foreign;
      place.detail = at.type;
      return place;
    case core::MountOwner::None:
      break;
  }
  if (!stat_ok) {
    place.kind = stat_error == ENOENT ? K::Missing : K::Unusable;
    place.detail = std::error_code(stat_error, std::generic_category()).message();
    return place;
  }
  if (!S_ISDIR(st.st_mode)) {
    place.kind = K::NotFolder;
    return place;
  }
  const auto files = core::files_under_mountpoint(place.resolved);
  if (!files) {
    place.kind = K::Unusable;
    place.detail = std::error_code(errno, std::generic_category()).message();
  } else if (files->count > 0) {
    place.kind = K::HidesFiles;
    place.detail = core::describe_files(*files);
  }
  return place;
}

// The watch's look, lighter than the one before a mount: the mount table,
// and a stat only when the node's mount is listed there (a live mount
// answers it; a dead one fails it with ENOTCONN).
struct NodeMount {
  enum class State { Absent, Live, Dead } state = State::Absent;
  std::string resolved;
};
NodeMount look_at_node_mount(const std::string& mountpoint, const std::string& peer_id,
                             const std::filesystem::path& mount_table) {
  NodeMount out;
  out.resolved = core::resolve_mountpoint(mountpoint);
  const auto table = core::read_mount_table(mount_table);
  if (!table || core::mount_owner(*table, out.resolved, peer_id, /*node_mountpoint=*/true).owner !=
                    core::MountOwner::Own)
    return out;
  struct stat st {};
  out.state = ::stat(out.resolved.c_str(), &st) != 0 && errno == ENOTCONN ? NodeMount::State::Dead
                                                                          : NodeMount::State::Live;
  return out;
}

// The last few lines written to `file` from `offset` on (at most its last
// 4 KiB), joined with " | ": the mount program's own words.
std::string tail_of(const std::filesystem::path& file, off_t offset) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "";
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > offset) {
    const off_t start = std::max<off_t>(offset, st.st_size - 4096);
    text.resize(static_cast<size_t>(st.st_size - start));
    const ssize_t n = ::pread(fd, text.data(), text.size(), start);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  ::close(fd);
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = trim(rest.substr(0, nl));
    if (!line.empty()) lines.push_back(line);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  std::string joined;
  for (size_t i = lines.size() > 3 ? lines.size() - 3 : 0; i < lines.size(); ++i)
    joined += (joined.empty() ? "" : " | ") + std::string(lines[i]);
  return joined;
}

// How a program ended, from its wait status.
std::string describe_end(int status) {
  return WIFEXITED(status) ? "code " + std::to_string(WEXITSTATUS(status))
                           : "signal " + std::to_string(WTERMSIG(status));
}

struct StartedMount {
  MountProgram child;  // no `end` when it could not be started
  std::filesystem::path log_file;
  off_t log_start = 0;
};

// Starts the mount program on `target` with its words in logs/mount.log, as
// 'morvane mount' does: a failure is then told in daemon.log with them.
awaitable<StartedMount> start_mount_program(const std::string& target, const std::string& token,
                                            const AutostartDeps& deps, const std::string& api_url,
                                            std::string_view tag) {
  auto log = logger(kTargetDaemon);
  const std::string program = locate_mount_helper(deps.env);
  StartedMount out;
  out.log_file = deps.layout.logs_dir() / "mount.log";
  const int out_fd = ::open(out.log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  struct stat log_st {};
  out.log_start = out_fd >= 0 && ::fstat(out_fd, &log_st) == 0 ? log_st.st_size : 0;
  try {
    out.child = spawn_watched_mount_helper(deps.env, program, target, token, api_url, out_fd);
  } catch (const std::system_error& e) {
    if (out_fd >= 0) ::close(out_fd);
    log->warn("{} Failed to spawn {}: {}", tag, program, e.code().message());
    co_return out;
  }
  if (out_fd >= 0) ::close(out_fd);
  log->info("{} {} started (pid={})", tag, kHelperName, out.child.pid);
  co_return out;
}

// Gives a mount program just started a moment: one that ends within it is
// told, with its own words when it failed. A normal end means its mount was
// unmounted meanwhile ('morvane umount' or 'stop' right after the start, or
// a stop signal), which is no failure.
// Answers true when it failed so: the watch then tries again.
awaitable<bool> tell_early_end(const StartedMount& started, const AutostartDeps& deps, const std::string& shown,
                               std::string_view tag) {
  auto watch = [end = started.child.end, limit = deps.mount_settle] { return end->wait_for(limit); };
  const std::optional<int> ended = co_await run_on(deps.runtime.blocking, std::move(watch));
  if (!ended) co_return false;  // still serving
  auto log = logger(kTargetDaemon);
  if (WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) {
    log->info("{} {} has ended: {} was unmounted", tag, kHelperName, shown);
    co_return false;
  }
  const std::string said = tail_of(started.log_file, started.log_start);
  log->warn("{} {} ended at once ({}), {} is not mounted{}{} (see {})", tag, kHelperName, describe_end(*ended), shown,
            said.empty() ? "" : ": ", said, started.log_file.string());
  co_return true;
}

// The folders under the node's set-aside folder, by name.
std::vector<std::string> set_aside_folders(const std::filesystem::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Folders of files set aside that daemon.log has not told of yet (the
// mount program sets them aside where it replaces a dead mount): each is
// told once, with what it holds.
awaitable<void> tell_set_aside(const AutostartDeps& deps, const std::string& shown, std::string_view tag) {
  auto list = [root = deps.layout.set_aside_dir()] {
    std::vector<std::pair<std::string, std::string>> found;
    for (auto& name : set_aside_folders(root)) {
      const auto files = core::files_under_mountpoint((root / name).string());
      found.emplace_back(std::move(name), files ? core::describe_files(*files) : std::string());
    }
    return found;
  };
  const auto found = co_await run_on(deps.runtime.blocking, std::move(list));
  auto log = logger(kTargetDaemon);
  for (const auto& [name, what] : found) {
    if (!deps.shared->aside_told.insert(name).second) continue;
    log->warn("{} Files found in {} where the mount would have hidden them ({}) were moved to {}", tag, shown, what,
              (deps.layout.set_aside_dir() / name).string());
  }
}

// Files in the bare mount point at `resolved`, which a mount would hide,
// moved into the node's folder so that the mount can come back; told once
// in daemon.log (status shows the folder while it holds anything). False
// when some could not be moved: the mount would refuse them.
awaitable<bool> set_files_aside(const AutostartDeps& deps, const std::string& resolved, const std::string& shown,
                                std::string_view tag) {
  auto move = [resolved, root = deps.layout.set_aside_dir()] {
    core::SetAside aside;
    const int fd = ::open(resolved.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      aside.left = 1;
      aside.failure = std::error_code(errno, std::generic_category()).message();
      return aside;
    }
    aside = core::set_files_aside(fd, root);
    ::close(fd);
    return aside;
  };
  const core::SetAside aside = co_await run_on(deps.runtime.blocking, std::move(move));
  auto log = logger(kTargetDaemon);
  if (aside.moved.count > 0) {
    deps.shared->aside_told.insert(aside.folder.filename().string());
    log->warn("{} Moved {} item(s) found in {} ({}) to {}: a mount would have hidden them", tag, aside.moved.count,
              shown, core::describe_files(aside.moved), aside.folder.string());
  }
  if (aside.left == 0) co_return true;
  log->warn("{} Could not move {} item(s) out of {} ({}) \xE2\x80\x94 move them elsewhere, then run 'morvane mount'",
            tag, aside.left, shown, aside.failure);
  co_return false;
}

}  // namespace

awaitable<void> run_autostart(std::string mountpoint, std::string token, AutostartDeps deps,
                              std::string api_url, std::filesystem::path mount_table) {
  // The token copy is wiped on every way out, the early ones included.
  struct WipeOnExit {
    std::string& text;
    ~WipeOnExit() { core::secure_zero(text); }
  } wipe_token{token};
  auto log = logger(kTargetDaemon);
  core::env::Env& env = deps.env;
  // Files set aside before this run were told of then; status still shows them.
  for (auto& name : set_aside_folders(deps.layout.set_aside_dir())) deps.shared->aside_told.insert(std::move(name));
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
  auto look = [mountpoint, peer_id = deps.peer_id, mount_table] {
    return look_at_mountpoint(mountpoint, peer_id, mount_table);
  };
  const MountPlace place = co_await run_on(deps.runtime.blocking, std::move(look));
  const std::string shown = debug_quote(mountpoint);
  using K = MountPlace::Kind;
  switch (place.kind) {
    case K::Free:
    case K::Dead:
      break;
    case K::Mounted:
      // Its mount program still serves it (this daemon restarted under it).
      log->info("[autostart] {} is already mounted \xE2\x80\x94 skipping auto-mount", shown);
      co_return;
    case K::OtherNode:
      log->warn("[autostart] {} is the mount point of another morvane node on this machine \xE2\x80\x94 "
                "skipping auto-mount; give this node its own (mountpoint in {})",
                shown, deps.layout.config_path().string());
      co_return;
    case K::Foreign:
      log->warn("[autostart] {} is already in use by another filesystem ({}) \xE2\x80\x94 skipping auto-mount",
                shown, place.detail);
      co_return;
    case K::Missing:
      log->warn("[autostart] Mountpoint {} does not exist \xE2\x80\x94 skipping auto-mount", shown);
      co_return;
    case K::NotFolder:
      log->warn("[autostart] Mountpoint {} is not a directory \xE2\x80\x94 skipping auto-mount", shown);
      co_return;
    case K::Unusable:
      log->warn("[autostart] Mountpoint {} cannot be used ({}) \xE2\x80\x94 skipping auto-mount", shown,
                place.detail);
      co_return;
    case K::HidesFiles:
      // Left by an earlier run or put there while the node was stopped:
      // kept in the node's folder, and the mount comes back.
      if (!co_await set_files_aside(deps, place.resolved, shown, "[autostart]")) co_return;
      break;
  }
  if (place.resolved != mountpoint)
    log->info("[autostart] Mountpoint {} leads to {}: mounting there", shown, debug_quote(place.resolved));

  const StartedMount started = co_await start_mount_program(place.resolved, token, deps, api_url, "[autostart]");
  if (!started.child.end) co_return;
  *deps.last_started = started.child;
  deps.shared->retry_mount = co_await tell_early_end(started, deps, shown, "[autostart]");
}

awaitable<void> run_mount_watch(std::string mountpoint, std::string token, AutostartDeps deps, std::string api_url,
                                std::filesystem::path mount_table) {
  const std::chrono::milliseconds interval = deps.watch_interval;
  struct WipeOnExit {
    std::string& text;
    ~WipeOnExit() { core::secure_zero(text); }
  } wipe_token{token};
  auto log = logger(kTargetDaemon);
  const std::string shown = debug_quote(mountpoint);
  MountProgram& child = *deps.last_started;
  bool first = true;                 // the look right after the daemon's start
  bool dead_told = false;            // this dead spell has been logged
  Clock::TimePoint next_try{};       // no new program before then
  std::chrono::milliseconds backoff = interval;
  for (;; first = false) {
    if (!first) co_await deps.runtime.clock.sleep_for(interval);
    auto look = [mountpoint, peer_id = deps.peer_id, mount_table] {
      return look_at_node_mount(mountpoint, peer_id, mount_table);
    };
    const NodeMount place = co_await run_on(deps.runtime.blocking, std::move(look));
    bool& retry = deps.shared->retry_mount;
    if (place.state == NodeMount::State::Live) {
      if (dead_told) log->info("[automount] {} is mounted again", shown);
      if (first || dead_told || retry) co_await tell_set_aside(deps, shown, "[automount]");
      dead_told = false;
      retry = false;
      backoff = interval;
      continue;
    }
    if (place.state != NodeMount::State::Dead) {
      // Nothing mounted: left so, unless a mount program started to bring
      // the mount back ended at once (it may have taken the dead mount
      // away before failing). Then it is tried again, backing off.
      if (!retry || !deps.session_keys.copy().has_value()) {
        dead_told = false;
        continue;
      }
      const bool child_running = child.end && !child.end->wait_for(std::chrono::milliseconds(0));
      if (child_running || deps.runtime.clock.now() < next_try) continue;
      auto full_look = [mountpoint, peer_id = deps.peer_id, mount_table] {
        return look_at_mountpoint(mountpoint, peer_id, mount_table);
      };
      const MountPlace now = co_await run_on(deps.runtime.blocking, std::move(full_look));
      next_try = deps.runtime.clock.now() + backoff;
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, std::chrono::minutes(1));
      if (now.kind == MountPlace::Kind::HidesFiles &&
          !co_await set_files_aside(deps, now.resolved, shown, "[automount]"))
        continue;
      if (now.kind != MountPlace::Kind::Free && now.kind != MountPlace::Kind::HidesFiles) continue;
      log->info("[automount] Mounting {} again", shown);
      const StartedMount started = co_await start_mount_program(now.resolved, token, deps, api_url, "[automount]");
      if (started.child.end) {
        child = started.child;
        retry = co_await tell_early_end(started, deps, shown, "[automount]");
      }
      continue;
    }
    const bool have_key = deps.session_keys.copy().has_value();
    if (!dead_told) {
      // The mount program this daemon started, when it ended abnormally: it
      // is the one that left the mount (another's end is not known here).
      std::string how;
      if (child.end) {
        const auto end = child.end->wait_for(std::chrono::milliseconds(0));
        if (end && !(WIFEXITED(*end) && WEXITSTATUS(*end) == 0)) {
          how = fmt::format(" ({} pid={} ended by {})", kHelperName, child.pid, describe_end(*end));
          child = MountProgram{};
        }
      }
      log->warn("[automount] The mount at {} is dead: its program ended without unmounting it{}; programs "
                "using it are told \"Transport endpoint is not connected\"",
                shown, how);
    }
    if (!have_key) {
      if (first) {
        // Left by a run that ended with its mount program; with no key to
        // serve it again, it is taken away as an unmount would.
        // Looked at again right before: a mount program started meanwhile
        // may have put a live mount in its place.
        enum class Cleared { NoLonger, Done, Failed };
        auto clear = [mountpoint, peer_id = deps.peer_id, mount_table] {
          const NodeMount now = look_at_node_mount(mountpoint, peer_id, mount_table);
          if (now.state != NodeMount::State::Dead) return Cleared::NoLonger;
          const auto status = core::env::run_unmount_helper(now.resolved);
          return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0 ? Cleared::Done : Cleared::Failed;
        };
        const Cleared cleared = co_await run_on(deps.runtime.blocking, std::move(clear));
        if (cleared == Cleared::Done)
          log->info("[automount] Unmounted the dead mount at {} left by an earlier run", shown);
        else if (cleared == Cleared::Failed)
          log->warn("[automount] Could not unmount the dead mount at {}; 'morvane umount' clears it", shown);
      } else if (!dead_told) {
        log->warn("[automount] No session key is held: 'morvane mount' mounts {} again", shown);
      }
      dead_told = true;
      continue;
    }
    dead_told = true;
    // One program at a time: the last one started may still be on its way
    // to the mount point.
    const bool child_running = child.end && !child.end->wait_for(std::chrono::milliseconds(0));
    if (child_running || deps.runtime.clock.now() < next_try) continue;
    log->info("[automount] Mounting {} again", shown);
    const StartedMount started = co_await start_mount_program(place.resolved, token, deps, api_url, "[automount]");
    next_try = deps.runtime.clock.now() + backoff;
    if (started.child.end) {
      child = started.child;
      retry = co_await tell_early_end(started, deps, shown, "[automount]");
    }
    backoff = std::min<std::chrono::milliseconds>(backoff * 2, std::chrono::minutes(1));
  }
}

}  // namespace morvane::daemon
