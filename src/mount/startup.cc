#include "mount/startup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>
#include <system_error>

#include "core/env/child.h"
#include "core/env/env.h"
#include "core/error.h"
#include "core/http/http_client.h"
#include "core/keys/passphrase_keys.h"
#include "core/keys/passphrase_prompt.h"
#include "core/mount_table.h"
#include "mount/daemon_client.h"
#include "mount/hold_releaser.h"
#include "mount/fuse_ops.h"
#include "mount/log.h"
#include "mount/mount_fs.h"
#include "mount/replace_mount.h"

namespace morvane::mount {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr std::chrono::seconds kClosingTimeout{10};

spdlog::logger& start_log() { return log(kTargetMount); }

// `e` or one of its causes is a T.
template <class T>
bool caused_by(const std::exception& e) {
  if (dynamic_cast<const T*>(&e) != nullptr) return true;
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    return caused_by<T>(inner);
  } catch (...) {
  }
  return false;
}

// Makes sure the daemon holds the session key: asks for the passphrase,
// opens the data key with it and sends that, unless another program says it
// has already done so.
void set_session_key(DaemonClient& client, const core::api::NodeStatus& status) {
  const char* ready = std::getenv("MORVANE_SESSION_READY");
  if (ready != nullptr && std::string_view(ready) == "1") {
    start_log().info("Session key already set by CLI \u2014 skipping passphrase derivation");
    return;
  }
  if (status.argon2_salt_hex.empty())
    throw core::Error("identity.conf has no argon2_salt_hex \u2014 re-run 'morvane init' to migrate.");
  const auto salt = core::with_context("Decoding argon2_salt_hex from daemon status", [&] {
    auto decoded = core::from_hex(status.argon2_salt_hex);
    if (!decoded)
      throw core::Error(status.argon2_salt_hex.size() % 2 != 0 ? "Odd number of digits" : "Invalid character");
    return *decoded;
  });
  const core::SecretString passphrase =
      core::with_context("Reading passphrase", [] { return core::read_passphrase("morvane passphrase: "); });
  const core::Argon2Params params{status.argon2_memory_kb, status.argon2_iterations, status.argon2_parallelism};
  core::SecretKey derived;
  try {
    derived = core::derive_key(passphrase.view(), salt, params);
  } catch (const core::CryptoError& e) {
    throw core::Error(fmt::format("Key derivation failed: {}", e.what()));
  }
  if (!core::check_passphrase_verifier(derived.get(), status.passphrase_verifier_hex))
    throw core::Error("Wrong passphrase \u2014 decryption failed.");
  core::SecretKey data_key;
  try {
    data_key = core::unwrap_data_key(derived.get(), status.wrapped_data_key_hex);
  } catch (const std::exception&) {
    throw core::Error("Wrong passphrase \u2014 key unwrapping failed.");
  }
  std::string verifier;
  if (status.passphrase_verifier_hex.empty()) {
    try {
      verifier = core::make_passphrase_verifier(derived.get());
    } catch (const std::exception& e) {
      throw core::Error(fmt::format("Creating verifier: {}", e.what()));
    }
  }
  core::with_context("Sending session key to daemon",
                     [&] { client.request_set_session_key(data_key.get(), verifier); });
  start_log().info("Session key derived and sent to daemon");
  // Both keys are wiped as they go out of scope.
}

// Who has the mount on top of the mount point (`target`, resolved), as the
// client and the daemon tell it. `node_mountpoint`: it is the node's
// configured one, where an unnamed mount of an earlier build is the node's.
core::MountAt mount_on(const std::string& target, const std::string& peer_id, bool node_mountpoint) {
  const auto table = core::read_mount_table("/proc/self/mounts");
  if (!table) return {};
  return core::mount_owner(*table, target, peer_id, node_mountpoint);
}

// A mount of ours whose program has died stays behind, and every access to
// it fails with ENOTCONN: nothing can serve it any more. A live mount, or
// another node's, is never taken for one.
bool dead_own_mount(const std::string& target, const std::string& peer_id, bool node_mountpoint) {
  struct stat st {};
  return ::stat(target.c_str(), &st) != 0 && errno == ENOTCONN &&
         mount_on(target, peer_id, node_mountpoint).owner == core::MountOwner::Own;
}

// Detaches the mount on `target` lazily, as `morvane umount` would with its
// lazy option: also one that programs still hold (a shell whose working
// folder is inside); they keep their errors, the path is free at once.
// Answers why it could not; nothing when it is done.
std::optional<std::string> detach_lazily(const std::string& target) {
  const auto status = core::env::run_lazy_unmount_helper(target);
  if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return std::nullopt;
  // No helper to run: a caller with the privilege detaches it itself.
  if (!status && ::umount2(target.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0) return std::nullopt;
  if (!status) return fmt::format("fusermount3 could not be run: {}", status.failure.message());
  return fmt::format("fusermount3 -u -z ended with {}", WIFEXITED(*status)
                                                           ? "code " + std::to_string(WEXITSTATUS(*status))
                                                           : "signal " + std::to_string(WTERMSIG(*status)));
}

// Mounting beneath can be turned off, as where the program lacks the
// privilege: the other way of replacing a dead mount then runs.
bool mount_beneath_allowed() {
  const char* off = std::getenv("MORVANE_NO_MOUNT_BENEATH");
  return off == nullptr || std::string_view(off) != "1";
}

// After a normal end of the mount the daemon is asked to forget the session
// key once the files the mount queued are stored. A daemon that is gone (`stop` shut it down right after the unmount)
// took the key with it: nothing failed. Any other failure is told.
void clear_session_key(DaemonClient& client) {
  try {
    client.request_clear_session_key();
  } catch (const std::exception& e) {
    if (DaemonClient::is_other_instance(e)) {
      // The daemon this mount served is gone and another run answers in
      // its place: its key is its owner's business, not this program's.
      start_log().info("Session key left set: the daemon now answering was started after this mount began");
      return;
    }
    const bool gone = caused_by<core::HttpRefused>(e) ||
                      (caused_by<core::HttpNoAnswer>(e) && !caused_by<core::HttpTimedOut>(e) && client.daemon_gone());
    if (gone) {
      start_log().debug("Daemon has stopped; its session key went with it");
    } else {
      std::string why;
      for (const auto& m : core::error_chain(e)) why += (why.empty() ? "" : ": ") + m;
      start_log().warn("Could not clear session key from daemon: {}", why);
    }
  }
}

// A field of /proc/self/mountinfo with the kernel's octal escapes undone.
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() &&
        std::all_of(field.begin() + static_cast<ptrdiff_t>(i) + 1, field.begin() + static_cast<ptrdiff_t>(i) + 4,
                    [](char c) { return c >= '0' && c <= '7'; })) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// Each mount of /proc/self/mountinfo: its id, the device of its filesystem
// (shared by every mount of that filesystem), where it is, its type and
// source.
struct MountInfo {
  std::string id, dev, point, type, source;
};
std::vector<MountInfo> read_mountinfo() {
  std::vector<MountInfo> out;
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream head(line.substr(0, dash)), tail(line.substr(dash + 3));
    MountInfo m;
    std::string parent, root, point, source;
    head >> m.id >> parent >> m.dev >> root >> point;
    tail >> m.type >> source;
    m.point = unescape_mount_field(point);
    m.source = unescape_mount_field(source);
    out.push_back(std::move(m));
  }
  return out;
}

// This program's own mount, read right after it was made: the topmost
// mount of the node's source on the mount point.
std::optional<MountInfo> own_mount(const std::string& target, const std::string& source) {
  std::string dir = std::filesystem::absolute(target).lexically_normal().string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::optional<MountInfo> found;
  for (auto& m : read_mountinfo())
    if (m.point == dir && m.source == source && m.type.starts_with("fuse")) found = std::move(m);
  return found;
}

// The mount is still in the mount table: not detached by a lazy unmount
// (`stop --force` with a program still inside), which leaves this program
// serving only the programs that hold it.
bool mount_still_listed(const std::optional<MountInfo>& own) {
  if (!own) return false;
  for (const auto& m : read_mountinfo())
    if (m.id == own->id) return true;
  return false;
}

// The filesystem is still shown somewhere in this program's mount table
// (where it was mounted, or a bind of it). True when that is not known.
bool filesystem_shown_here(const std::optional<MountInfo>& own) {
  if (!own || own->dev.empty()) return true;
  const auto table = read_mountinfo();
  if (table.empty()) return true;  // unreadable: nothing is concluded from it
  for (const auto& m : table)
    if (m.dev == own->dev && m.type == own->type) return true;
  return false;
}

// Tells what was set aside from the mount point (and what could not be).
void tell_set_aside(const core::SetAside& aside, const std::string& shown) {
  if (aside.moved.count > 0)
    start_log().warn("Moved {} item(s) found in {} ({}) to {}: a mount would have hidden them", aside.moved.count,
                     shown, core::describe_files(aside.moved), aside.folder.string());
  if (aside.left > 0)
    start_log().warn("Could not move {} item(s) out of {}: {}", aside.left, shown, aside.failure);
}

// Files found in the mount point's folder (`dir_fd`), which a mount would
// hide, moved into the node's folder, where the owner finds them; the
// mount then goes on. What cannot be moved stays, and the check before
// the mount refuses it.
void set_files_aside(int dir_fd, const std::string& shown, const core::env::NodeLayout& layout) {
  tell_set_aside(core::set_files_aside(dir_fd, layout.set_aside_dir()), shown);
}

// The same for the folder under a dead mount: a rename reaches only a
// folder of the same copy of the mount, so they go beside the mount point
// first (a hidden folder of the parent), then into the node's folder; where
// that is on another filesystem they stay beside the mount point.
void set_files_aside(FolderBeneath& beneath, const std::string& target, const std::string& shown,
                     const core::env::NodeLayout& layout) {
  const std::filesystem::path at(target);
  const std::string prefix = "." + at.filename().string() + ".set-aside-";
  core::SetAside aside = core::set_files_aside(beneath.fd(), beneath.parent_fd(), at.parent_path(), prefix);
  if (!aside.folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(layout.set_aside_dir(), ec);
    const auto into = layout.set_aside_dir() / aside.folder.filename().string().substr(prefix.size());
    if (::rename(aside.folder.c_str(), into.c_str()) == 0) aside.folder = into;
  }
  tell_set_aside(aside, shown);
}

// What the mount is made on: a connection already mounted in place of a
// dead mount, or the mount point, and then, where a dead mount was taken
// away first, the folder beneath, closed to writers until the new mount
// covers it.
struct MountPlan {
  std::optional<MountedConnection> replaced;
  std::unique_ptr<FolderBeneath> beneath;
};

// A dead mount of this node on `target` is taken away without mounting
// beneath it. The folder under it is reached first: files left there are
// moved aside, and it is closed to writers, so that a program writing by
// path between the detach and the new mount is refused instead of writing
// to the local disk. Where it cannot be reached (no privilege), the files
// that landed meanwhile are moved aside after the detach.
std::unique_ptr<FolderBeneath> detach_dead_mount(const std::string& shown, const std::string& target,
                                                 const core::env::NodeLayout& layout) {
  std::unique_ptr<FolderBeneath> beneath;
  auto reached = FolderBeneath::reach(target);
  if (auto* folder = std::get_if<std::unique_ptr<FolderBeneath>>(&reached)) {
    beneath = std::move(*folder);
    set_files_aside(*beneath, target, shown, layout);
    if (!beneath->close_to_writers())
      start_log().warn("Could not close {} to writers while it is not mounted: {}", target, std::strerror(errno));
  } else {
    const auto& why = std::get<ReplaceFailure>(reached);
    start_log().warn("The folder beneath the dead mount at {} cannot be reached ({}: {}): until the new mount is "
                     "made, programs writing there write to the local disk",
                     target, why.step, std::strerror(why.error));
  }
  if (const auto failed = detach_lazily(target))
    throw core::Error(fmt::format("Could not detach the dead mount at {}: {}", shown, *failed));
  start_log().warn("Detached a dead mount of an earlier run at {}", target);
  if (!beneath) {
    const int fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      set_files_aside(fd, shown, layout);
      ::close(fd);
    }
  }
  return beneath;
}

// `shown` is the mount point as given, `target` where it leads. A dead
// mount of this node there is replaced by this one: mounted beneath it and
// uncovered in one step, so that a program writing by path meets either
// the dead mount's error or the live mount, never the folder under them;
// where mounting beneath cannot be done, it is detached with the folder
// under it closed to writers (detach_dead_mount).
MountPlan check_mountpoint(const std::string& shown, const std::string& target, const std::string& peer_id,
                           bool node_mountpoint, const std::string& source, bool allow_other,
                           const core::env::NodeLayout& layout) {
  MountPlan plan;
  if (dead_own_mount(target, peer_id, node_mountpoint)) {
    auto replaced = mount_beneath_allowed() ? replace_dead_mount(target, source, allow_other)
                                            : ReplaceFailure{EPERM, "mounting beneath (turned off)"};
    if (auto* mounted = std::get_if<MountedConnection>(&replaced)) {
      start_log().warn("Mounted in place of a dead mount of an earlier run at {}", target);
      plan.replaced = std::move(*mounted);
      return plan;
    }
    const auto& why = std::get<ReplaceFailure>(replaced);
    start_log().info("Could not mount in place of the dead mount at {} ({}: {}); detaching it first", target,
                     why.step, std::strerror(why.error));
    plan.beneath = detach_dead_mount(shown, target, layout);
  }
  // A second mount of this system on top of one that serves would only hide it.
  const core::MountAt at = mount_on(target, peer_id, node_mountpoint);
  if (at.owner == core::MountOwner::Own || at.owner == core::MountOwner::OtherNode)
    throw core::Error(fmt::format("Mountpoint {} is already mounted by morvane", shown));
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0)
    throw core::Error(fmt::format("Mountpoint {} does not exist \u2014 create it first", shown));
  if (!S_ISDIR(st.st_mode)) throw core::Error(fmt::format("Mountpoint {} is not a directory", shown));
  // Never mount over files silently: they would vanish until the unmount.
  if (const auto files = core::files_under_mountpoint(target); files && files->count > 0)
    throw core::Error(fmt::format(
        "Mountpoint {} holds files that a mount would hide ({}) \u2014 move them elsewhere, then mount again",
        shown, core::describe_files(*files)));
  // Closed to writers by a mount program killed before its mount covered
  // it: opened again once this mount does.
  if (!plan.beneath) plan.beneath = FolderBeneath::left_closed(target);
  return plan;
}

}  // namespace

uint64_t machine_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return uint64_t{1} << 30;  // unknown: assume a small machine
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

uint64_t read_cache_budget_mb(uint64_t quota_total, uint64_t memory_bytes) {
  const uint64_t wanted = std::max<uint64_t>(256, quota_total / kMiB);
  return std::max<uint64_t>(1, std::min(wanted, memory_bytes / 4 / kMiB));
}

uint64_t max_file_bytes(uint64_t memory_bytes) { return memory_bytes / 2; }

uint64_t raise_descriptor_limit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 0;
  if (files.rlim_cur < files.rlim_max) {
    const rlim_t before = files.rlim_cur;
    files.rlim_cur = files.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) {
      start_log().warn("Could not raise the open-file limit from {} to {}: {}", before, files.rlim_max,
                       std::strerror(errno));
      return before;
    }
  }
  return files.rlim_cur;
}

void run_mount(const MountArgs& args, const core::env::NodeLayout& layout, std::ostream& out) {
  raise_descriptor_limit();
  auto client = core::with_context("Creating daemon client",
                                   [&] { return std::make_shared<DaemonClient>(args.api_url, layout); });
  if (!client->daemon_reachable())
    throw core::Error(
        fmt::format("Daemon not responding at {} \u2014 start it first with 'morvane start'", args.api_url));
  const auto status = core::with_context("Getting daemon status", [&] { return client->request_status(); });
  start_log().info("Connected to daemon | PeerID: {} | {} peers", status.peer_id.substr(0, 16),
                   status.peers_count);
  // Only this run of the daemon is served: after a restart the new run
  // refuses this program's requests.
  client->bind_to_instance(status.instance_id);
  set_session_key(*client, status);
  const std::string source = core::node_mount_source(status.peer_id);
  // Mounted where the path leads, as the kernel would: the mount table, and
  // every program that reads it, names the resolved path.
  const std::string target = core::resolve_mountpoint(args.mountpoint);
  if (target != args.mountpoint) start_log().info("Mountpoint {} leads to {}", args.mountpoint, target);
  // From here on a stop signal unmounts: the mount is never left dead by one.
  unmount_on_stop_signals();
  MountPlan plan = check_mountpoint(args.mountpoint, target, status.peer_id,
                                    !status.mountpoint.empty() &&
                                        core::same_mountpoint(args.mountpoint, status.mountpoint),
                                    source, args.allow_other, layout);
  const std::optional<MountedConnection>& replaced = plan.replaced;

  const uint64_t memory = machine_memory_bytes();
  const uint64_t cache_mb = read_cache_budget_mb(status.quota_total, memory);
  std::unique_ptr<DaemonClient> closing;
  try {
    // The one request after the mount has ended: a daemon slow to answer it
    // (busy, or stopped) must not keep this program, and whoever waits for it
    // to end after an unmount, for the five minutes a pull may take.
    closing = std::make_unique<DaemonClient>(args.api_url, layout, kClosingTimeout);
    closing->bind_to_instance(status.instance_id);
  } catch (const std::exception&) {
    // Without it the session key simply stays set after the unmount.
  }
  // Its own client and thread: a close that read nothing answers without
  // waiting for the daemon to let the version go. Not bound to this run of
  // the daemon: a release reaches a restarted daemon's holds too, and one it
  // does not know is only a 404.
  std::unique_ptr<HoldReleaser> releaser;
  try {
    auto releases = std::make_shared<DaemonClient>(args.api_url, layout, kClosingTimeout);
    releaser = std::make_unique<HoldReleaser>(std::move(releases));
  } catch (const std::exception& e) {
    start_log().warn("Holds are released at each close: {}", e.what());
  }
  MountFs fs(client, cache_mb, max_file_bytes(memory));
  if (releaser) fs.release_holds_with([&releaser](std::string hold) { releaser->release(std::move(hold)); });

  start_log().info("Mounting morvane at {}", args.mountpoint);
  out << fmt::format("morvane mounted at {} \u2014 Ctrl+C or 'morvane umount' to unmount\n", args.mountpoint)
      << std::flush;
  // A daemon restarted under this mount is served on while the mount is
  // in the table; once it has been detached, a new run is another mount's.
  std::optional<MountInfo> own;
  client->set_rebind_check([&own] { return mount_still_listed(own); });
  // Unmounted here, the program ends once nothing is open on the mount, even
  // where another mount namespace still holds a copy of it.
  const int stopped_by = serve_mount(
      fs, replaced ? replaced->session_path : target, args.allow_other, source,
      [&] {
        own = own_mount(target, source);
        // Covered by the new mount: the folder beneath is the owner's again.
        if (plan.beneath) plan.beneath->reopen();
      },
      [&own] { return filesystem_shown_here(own); });
  if (stopped_by != 0) {
    // A connection handed over already mounted is not unmounted by the
    // session layer: it is detached here.
    const char* signal_name = stopped_by == SIGINT ? "SIGINT" : "SIGTERM";
    const auto failed = mount_still_listed(own) ? detach_lazily(target) : std::nullopt;
    if (failed)
      start_log().warn("Could not unmount {} on {}: {}", args.mountpoint, signal_name, *failed);
    else
      start_log().info("Unmounted {} on {}", args.mountpoint, signal_name);
    // As an end by signal always was: the session key stays with the daemon.
    return;
  }
  if (closing) {
    closing->bind_to_instance(client->bound_instance());
    clear_session_key(*closing);
  }
}

}  // namespace morvane::mount
