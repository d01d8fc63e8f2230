/*
 * Finds the node's mount and daemon, claims and clears mount points, stops the daemon and reads
 * the end of a file. Ownership is worked out from the layout: config.conf gives the mount point,
 * the peer id is matched against the mount table, and the pid file leads to the daemon.
 * mark_mountpoint writes the path of config.conf into a mount point, and mark_owner reads it back
 * to keep nodes off each other's folders. An unmount that fails is returned as a result, which
 * throw_unmount_failure turns into an error. Nothing is cached between calls, so an answer holds
 * only for the moment it was made.
 */
#include "cli/node_daemon.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <ostream>
#include <toml++/toml.h>

#include "cli/commands/recovery_steps.h"
#include "cli/i18n/i18n.h"
#include "cli/process.h"
#include "core/env/child.h"
#include "core/error.h"
#include "core/mount_table.h"
#include "core/paths.h"
#include "core/text_file.h"

namespace morvane::cli {
namespace {

constexpr size_t kMaxConfigFile = 1024 * 1024;

// A read error, text that is not UTF-8 and a TOML syntax error all end as nullopt, so a caller
// cannot tell a broken file from a missing one.
std::optional<toml::table> read_toml(const std::filesystem::path& file) {
  try {
    const std::string text = core::read_file_limited(file, kMaxConfigFile);
    if (!core::is_valid_utf8(text)) return std::nullopt;
    return toml::parse(text);
  } catch (const std::exception&) {
    return std::nullopt;  // missing or unreadable: the caller's default
  }
}

}  // namespace

std::optional<std::string> node_mountpoint(const core::env::NodeLayout& layout) {
  const auto config = read_toml(layout.config_path());
  if (!config) return std::nullopt;
  // Indexing a missing [mount] table gives an empty view, so no separate check is needed.
  // value_exact accepts only a TOML string: a number there counts as no mount point, and the
  // default is used.
  if (auto mp = (*config)["mount"]["mountpoint"].value_exact<std::string>(); mp && !mp->empty())
    return *mp;
  return std::string(kNodeDefaultMountpoint);
}

std::optional<std::string> node_id(const core::env::NodeLayout& layout) { return node_peer_id(layout); }

// Gives a path even without a readable config.conf, where node_mountpoint gives nothing.
std::string node_mountpoint_or_default(const core::env::NodeLayout& layout) {
  return node_mountpoint(layout).value_or(kNodeDefaultMountpoint);
}

namespace {

// Works on the text of the path and follows no links: "/mnt/a/../b/" becomes "/mnt/b". The size
// check in the loop keeps "/" from becoming empty.
std::string normal_dir(const std::string& mountpoint) {
  std::error_code ec;
  std::string dir = std::filesystem::absolute(mountpoint, ec).lexically_normal().string();
  if (ec) dir = mountpoint;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// The form in which the mark is both written and compared. free_for compares plain strings, so
// both sides must come from here or a node would not know its own mark.
std::string absolute_config(const core::env::NodeLayout& layout) {
  return normal_dir(layout.config_path().string());
}

// The mark's text: opened without following a link and without waiting
// (a FIFO of that name would block an open for reading until a writer came),
// read only when it is a small regular file.
std::optional<std::string> read_mark(const std::string& mountpoint) {
  try {
    return core::read_file_limited(std::filesystem::path(mountpoint) / kMountpointMark, 4096,
                                   /*follow_links=*/false);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The node whose config.conf the mount point's mark names, while that file
// still names the mount point; nothing for no mark or a stale one.
std::optional<std::string> mark_owner(const std::string& mountpoint) {
  // The claim must hold both ways. A mark in /mnt/a naming a config.conf that now says /mnt/b is
  // stale, and /mnt/a is free again.
  const auto mark = read_mark(mountpoint);
  if (!mark || !core::is_valid_utf8(*mark)) return std::nullopt;
  // mark_mountpoint ends the path with a line feed, which must go before the text is used as a
  // file name.
  const std::string named(core::trim_whitespace(*mark));
  if (named.empty()) return std::nullopt;
  const auto config = read_toml(named);
  if (!config) return std::nullopt;
  // No default is filled in here: a config.conf that names no mount point does not uphold a mark.
  const auto mp = (*config)["mount"]["mountpoint"].value_exact<std::string>();
  if (!mp || !core::same_mountpoint(*mp, mountpoint)) return std::nullopt;
  return named;
}

}  // namespace

namespace {

// Whether the mount point is free for the node, given who has it mounted.
bool free_for(const std::string& mountpoint, const core::env::NodeLayout& layout, MountOwner owner) {
  if (owner == MountOwner::Own) return true;  // a reinit unmounts it first
  if (owner != MountOwner::None) return false;
  // With nothing mounted the mark decides. No mark, a stale one or this node's own leaves the
  // mount point free; only another config.conf that still names it bars the node.
  const auto marked = mark_owner(mountpoint);
  return !marked || *marked == absolute_config(layout);
}

}  // namespace

// Without a readable config.conf the answer is no, even for the default path.
bool is_node_mountpoint(const std::string& mountpoint, const core::env::NodeLayout& layout) {
  const auto configured = node_mountpoint(layout);
  return configured && core::same_mountpoint(*configured, mountpoint);
}

bool mountpoint_free_for(const std::string& mountpoint, const core::env::NodeLayout& layout,
                         const std::filesystem::path& table) {
  return free_for(mountpoint, layout,
                  mount_at(mountpoint, node_id(layout), table, is_node_mountpoint(mountpoint, layout)).owner);
}

bool mountpoint_unused_for(const std::string& mountpoint, const core::env::NodeLayout& layout,
                           const std::filesystem::path& table) {
  const MountOwner owner =
      mount_at(mountpoint, node_id(layout), table, is_node_mountpoint(mountpoint, layout)).owner;
  if (!free_for(mountpoint, layout, owner)) return false;
  // Must come before the folder is looked at: with the node's mount on top, a listing would show
  // the mounted files and not the folder beneath.
  if (owner == MountOwner::Own) return true;
  std::error_code ec;
  const auto st = std::filesystem::status(mountpoint, ec);
  if (!std::filesystem::exists(st)) return true;
  if (!std::filesystem::is_directory(st)) return false;
  const auto files = core::files_under_mountpoint(core::resolve_mountpoint(mountpoint));
  // When the files cannot be told, the mount point counts as used. refuse_hiding_files takes the
  // same case the other way and lets it pass.
  return files && files->count == 0;
}

std::string pick_mountpoint(const core::env::NodeLayout& layout, const std::filesystem::path& table,
                            const std::string& base) {
  // The first candidate has no suffix and the next ends in "-2". The base returned after the loop
  // has already failed the test, so a caller that needs an unused folder has to check it.
  for (int n = 1; n <= 1000; ++n) {
    const std::string candidate = n == 1 ? base : base + "-" + std::to_string(n);
    if (mountpoint_unused_for(candidate, layout, table)) return candidate;
  }
  return base;
}

void mark_mountpoint(const std::string& mountpoint, const core::env::NodeLayout& layout) {
  const auto file = std::filesystem::path(mountpoint) / kMountpointMark;
  // No wait on a FIFO of that name, and nothing written but to a file.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  struct stat st {};
  // The check is made on the open descriptor, so the file cannot be swapped between check and
  // write. Emptying waits until the file is known to be regular, which is why the open above
  // carries no O_TRUNC.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) == 0) {
    const std::string text = absolute_config(layout) + "\n";
    (void)!::write(fd, text.data(), text.size());
  }
  ::close(fd);
}

MountAt mount_at(const std::string& mountpoint, const std::optional<std::string>& own_id,
                 const std::filesystem::path& table, bool node_mountpoint) {
  const auto entries = core::read_mount_table(table);
  // An unreadable table is not an error here: the caller gets a default MountAt.
  if (!entries) return {};
  return core::mount_owner(*entries, mountpoint, own_id, node_mountpoint);
}

void refuse_hiding_files(const std::string& mountpoint) {
  const auto files = core::files_under_mountpoint(core::resolve_mountpoint(mountpoint));
  if (files && files->count > 0)
    throw core::Error(i18n::translate("mount_hides_files", {mountpoint, core::describe_files(*files)}));
}

UnmountResult unmount_mount(core::env::Env& env, const std::string& mountpoint, bool lazy,
                            const std::vector<std::string>& programs) {
  UnmountResult result;
  // Missing is the starting assumption, so an empty program list, or one where no program starts,
  // leaves the loop with it. The first program that does start settles the result, even by
  // failing.
  result.kind = UnmountResult::Kind::Missing;
  result.start_error = std::make_error_code(std::errc::no_such_file_or_directory);
  for (const auto& program : programs) {
    // The output goes to a memory file, not a pipe: a pipe could fill up and block the program
    // while this process waits for its exit.
    const int out = ::memfd_create("unmount", MFD_CLOEXEC);
    if (out < 0) {
      result.start_error = std::error_code(errno, std::generic_category());
      return result;
    }
    std::vector<std::string> argv = {program, "-u"};
    if (lazy) argv.push_back("-z");
    // Where the table lists it: a path through a linked folder is the same mount.
    argv.push_back(core::resolve_mountpoint(mountpoint));
    pid_t pid = -1;
    try {
      // The C locale: a busy mount is told by the system's own words.
      pid = env.spawn({.argv = argv, .env_add = {{"LC_ALL", "C"}}, .null_stdio = true, .output_fd = out});
    } catch (const std::system_error& e) {
      ::close(out);
      // Overwritten on each round, so the last program's reason is the one kept.
      result.start_error = e.code();
      continue;  // not installed: the next one may be
    }
    int status = 0;
    try {
      status = core::env::wait_child_within(pid, core::env::kUnmountTimeout);
    } catch (...) {
      ::close(out);
      throw;
    }
    std::string said(4096, '\0');
    // The program's writes move the file offset it shares with this descriptor, so the text is
    // read from position 0 explicitly. Only the first 4096 bytes are kept.
    const ssize_t n = ::pread(out, said.data(), said.size(), 0);
    said.resize(n > 0 ? static_cast<size_t>(n) : 0);
    ::close(out);
    const ChildExit exit = from_status(status);
    // Drops the start error of an earlier program, since this one did run.
    result.start_error = {};
    if (exit.success()) {
      result.kind = UnmountResult::Kind::Done;
      return result;
    }
    // Matches the English system text, which holds only because the program was started with
    // LC_ALL=C.
    if (said.find("Device or resource busy") != std::string::npos) {
      result.kind = UnmountResult::Kind::Busy;
      return result;
    }
    result.kind = UnmountResult::Kind::Failed;
    result.code = exit.code;
    std::string_view rest = core::trim_whitespace(said);
    // Without a line feed find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole
    // text. "a\nb\n" is trimmed to "a\nb" and gives "b".
    result.message = std::string(rest.substr(rest.find_last_of('\n') + 1));
    return result;
  }
  return result;
}

void throw_unmount_failure(const UnmountResult& r, const std::string& mountpoint) {
  switch (r.kind) {
    case UnmountResult::Kind::Busy:
      throw core::Error(i18n::translate("unmount_busy", {mountpoint}));
    case UnmountResult::Kind::Missing:
      try {
        // Thrown only to become the current exception, to which throw_context adds the translated
        // text from inside the handler. The Failed case below does the same with the program's
        // message.
        throw std::system_error(r.start_error);
      } catch (...) {
        core::throw_context(i18n::translate("umount_fuse_missing"));
      }
    case UnmountResult::Kind::Failed:
    // Done would be told as a failure here, so callers rule it out first, as report_dead_mount
    // does.
    case UnmountResult::Kind::Done:
      break;
  }
  const std::string text =
      i18n::translate("umount_failed", {mountpoint, exit_code_text(ChildExit{.code = r.code})});
  if (r.message.empty()) throw core::Error(text);
  try {
    throw core::Error(r.message);
  } catch (...) {
    core::throw_context(text);
  }
}

std::optional<DeadMount> clear_dead_mount(core::env::Env& env, const core::env::NodeLayout& layout,
                                         const std::filesystem::path& table,
                                         const std::vector<std::string>& programs) {
  const auto own = node_id(layout);
  if (!own) return std::nullopt;
  const std::string mountpoint = node_mountpoint_or_default(layout);
  // Both halves are needed: a mount whose daemon still runs is in service and must stay. The
  // unmount is not lazy, so a busy mount comes back as Busy and is not detached. A returned
  // DeadMount therefore does not mean that the mount is gone.
  if (!own_mount_present(mountpoint, own, table, /*node_mountpoint=*/true) || find_own_daemon(layout))
    return std::nullopt;
  return DeadMount{mountpoint, unmount_mount(env, mountpoint, /*lazy=*/false, programs)};
}

void report_dead_mount(const DeadMount& dead, std::ostream& out) {
  if (dead.result.kind != UnmountResult::Kind::Done) throw_unmount_failure(dead.result, dead.mountpoint);
  out << i18n::translate("mount_dead_cleared", {dead.mountpoint}) << '\n' << std::flush;
}

std::optional<core::NodeDaemon> find_own_daemon(const core::env::NodeLayout& layout) {
  return core::find_node_daemon(layout.daemon_pid_path());
}

StopResult stop_node_daemon(const core::env::NodeLayout& layout,
                            const std::function<std::optional<int>()>& post_shutdown,
                            std::chrono::milliseconds wait) {
  // Looked up before the request, because a daemon that obeys quickly may be gone afterwards,
  // leaving no process to wait for and no pid to report.
  const auto daemon = find_own_daemon(layout);
  StopResult result;
  if (daemon) result.pid = daemon->pid();
  const std::optional<int> status = post_shutdown();
  // A refusal ends the matter: a 503, say, is returned as Refused without a signal or a wait.
  if (status && (*status < 200 || *status > 299)) {
    result.kind = StopResult::Kind::Refused;
    result.status = *status;
    return result;
  }
  if (!daemon) {
    // Answered without a pid file (a daemon of an older build): it was asked.
    result.kind = status ? StopResult::Kind::Stopped : StopResult::Kind::NotRunning;
    return result;
  }
  // Not reachable over its API (hung, or listening elsewhere): the signal
  // goes to this node's daemon only.
  if (!status && !daemon->signal(SIGTERM)) {
    result.kind = StopResult::Kind::Stopped;  // it ended meanwhile
    return result;
  }
  // A 2xx answer or a delivered signal only means that the daemon was asked; its exit is what
  // counts as Stopped.
  result.kind = daemon->wait_exit(wait) ? StopResult::Kind::Stopped : StopResult::Kind::StillRunning;
  return result;
}

uint64_t file_size_or_zero(const std::filesystem::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

std::vector<std::string> tail_lines(const std::filesystem::path& file, uint64_t offset,
                                    size_t max_lines) {
  constexpr uint64_t kMaxRead = 64 * 1024;
  std::vector<std::string> lines;
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return lines;
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // A file shorter than the offset was rotated since: all of it is new.
    uint64_t start = size >= offset ? offset : 0;
    // Keeps the newest 64 KiB: with size 200000 and offset 100000, start moves from 100000 to
    // 134464. The cut may fall inside a line, whose rest is then the first entry.
    if (size - start > kMaxRead) start = size - kMaxRead;
    text.resize(size - start);
    const ssize_t n = ::pread(fd, text.data(), text.size(), static_cast<off_t>(start));
    // The file may have shrunk since fstat, so the text is cut to what was really read; a failed
    // read leaves it empty.
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  ::close(fd);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // A last line without a line feed still counts; pos then lands past the end and stops the
    // loop.
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!core::trim_whitespace(line).empty()) lines.push_back(std::move(line));
    pos = nl + 1;
  }
  // The oldest lines go first, and blank ones were dropped above, so they do not use up max_lines.
  if (lines.size() > max_lines) lines.erase(lines.begin(), lines.end() - static_cast<long>(max_lines));
  return lines;
}

}  // namespace morvane::cli
