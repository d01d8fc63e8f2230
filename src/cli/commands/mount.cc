// mount: unlocks the node when no session.key does it, then starts the mount
// program detached from the terminal.
#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <thread>

#include "cli/commands/commands.h"
#include "cli/commands/unlock.h"
#include "cli/helpers.h"
#include "cli/node_daemon.h"
#include "cli/process.h"
#include "core/api/records.h"
#include "core/mount_table.h"
#include "core/bytes.h"
#include "core/keys/identity_file.h"
#include "core/paths.h"

namespace morvane::cli {
namespace {

std::string tr(std::string_view key, std::vector<std::string> args = {}) {
  return i18n::translate(key, std::move(args));
}

bool has_status(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

void post_key(CommandContext& ctx, const core::SecretKey& key, std::string_view verifier) {
  std::string body = session_key_body(key, verifier);
  struct Wipe {
    std::string& s;
    ~Wipe() { core::secure_zero(s); }
  } wipe{body};
  const HttpResponse r = core::with_context("Pushing session key to daemon", [&] {
    return ctx.api.post_json(ctx.url("/session/key"), body);
  });
  if (!r.ok()) throw core::Error(fmt::format("Daemon rejected session key: {}", status_text(r.status)));
}

// POST /session/key with the data key opened by the passphrase.
void post_session_key(CommandContext& ctx, const IdentityKeys& id) {
  const Unlocked keys = unlock_data_key(
      id, {"identity.conf has no argon2_salt_hex \u2014 run 'morvane init' first",
           "mount_passphrase_prompt", "Reading passphrase"});
  post_key(ctx, keys.data, verifier_to_send(id, keys.derived));
}

// POST /session/key with the data key of session.key: the daemon loaded it
// at its start, but an unmount since has cleared it.
void post_saved_session_key(CommandContext& ctx) {
  const auto file = ctx.layout.session_key_path();
  const core::SecretString text = core::with_context(context_reading(file.string()), [&] {
    return core::read_session_key_file(ctx.env, ctx.layout);
  });
  auto parsed = core::from_hex_fixed<32>(trim_whitespace(text.view()));
  if (!parsed) throw core::Error("session.key has invalid format (must be 64 hex chars)");
  const core::SecretKey key(*parsed);
  core::secure_zero(parsed->data(), parsed->size());
  post_key(ctx, key, "");
}

// The mount program's output, appended to logs/mount.log, so that a failed
// mount can be shown and a running one leaves a trace; -1 when that file
// cannot be opened (the output is then dropped).
int open_mount_log(const std::filesystem::path& file) {
  return ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// The node's mount there has lost its program: every access fails with
// ENOTCONN.
bool mount_is_dead(const std::string& mountpoint) {
  struct stat st {};
  return ::stat(core::resolve_mountpoint(mountpoint).c_str(), &st) != 0 && errno == ENOTCONN;
}

}  // namespace

MountState mount_state(std::string_view mountpoint, const std::filesystem::path& table) {
  const auto entries = core::read_mount_table(table);
  const core::MountEntry* entry = entries ? core::find_mount(*entries, mountpoint) : nullptr;
  if (entry == nullptr) return {MountState::Kind::NotMounted, ""};
  if (entry->type.starts_with("fuse")) return {MountState::Kind::OwnFuse, entry->type};
  return {MountState::Kind::Busy, entry->type};
}

void run_mount_with(CommandContext& ctx, const MountTiming& timing) {
  if (const auto dead = clear_dead_mount(ctx.env, ctx.layout)) report_dead_mount(*dead, ctx.out);
  const HttpResponse r = core::with_context(tr("mount_daemon_err"), [&] {
    return ctx.api.get(ctx.url("/status"));
  });
  if (!r.ok()) throw core::Error(tr("mount_daemon_status_err"));
  const auto status = core::with_context(tr("ctx_parsing_status"), [&] {
    return core::api::parse_json_value<core::api::NodeStatus>(r.body);
  });
  const std::string mountpoint = ctx.args.value("mountpoint").value_or(status.mountpoint);

  const MountAt at = mount_at(mountpoint, node_id(ctx.layout), kMountTable,
                              core::same_mountpoint(mountpoint, status.mountpoint));
  bool dead = false;
  switch (at.owner) {
    case MountOwner::Own:
      // One whose program has died fails every call; the mount program
      // mounts in its place without ever uncovering the folder beneath.
      dead = mount_is_dead(mountpoint);
      if (!dead) throw core::Error(tr("mount_already_mounted", {mountpoint}));
      ctx.out << tr("mount_dead_replacing", {mountpoint}) << '\n' << std::flush;
      break;
    case MountOwner::OtherNode:
      throw core::Error(tr("mount_other_node", {mountpoint, ctx.layout.config_path().string()}));
    case MountOwner::Foreign:
      throw core::Error(tr("mount_busy", {mountpoint, at.type}));
    case MountOwner::None:
      break;
  }
  if (!dead) refuse_hiding_files(mountpoint);

  if (has_status(ctx.layout.session_key_path())) {
    post_saved_session_key(ctx);
  } else {
    IdentityKeys id{status.argon2_salt_hex,
                    {status.argon2_memory_kb, status.argon2_iterations, status.argon2_parallelism},
                    status.passphrase_verifier_hex,
                    status.wrapped_data_key_hex};
    post_session_key(ctx, id);
  }

  const std::string helper = find_mount_helper(ctx.env);
  const auto log_file = ctx.layout.logs_dir() / "mount.log";
  const int log_fd = open_mount_log(log_file);
  const uint64_t log_start = file_size_or_zero(log_file);
  ChildOptions child{.argv = {helper, "--mountpoint", mountpoint, "--api", ctx.api_base},
                     .env_add = {{"MORVANE_TOKEN", read_api_token(ctx.layout)},
                                 {"MORVANE_SESSION_READY", "1"},
                                 {"NO_COLOR", "1"}},
                     .new_session = true,
                     .null_stdio = true,
                     .output_fd = log_fd};
  pid_t pid = -1;
  try {
    pid = core::with_context(context_launching_mount(helper), [&] { return spawn_child(ctx.env, child); });
  } catch (...) {
    if (log_fd >= 0) ::close(log_fd);
    throw;
  }
  if (log_fd >= 0) ::close(log_fd);
  for (auto& [name, value] : child.env_add) core::secure_zero(value);
  std::this_thread::sleep_for(timing.settle);
  const auto ended = core::with_context("Checking mount_morvane status", [&] { return poll_child(pid); });
  if (ended) {
    // The mount program's own words say why.
    const auto lines = tail_lines(log_file, log_start, 10);
    if (!lines.empty()) {
      ctx.out.flush();
      ctx.err << tr("log_tail", {log_file.string()}) << '\n';
      for (const auto& line : lines) ctx.err << "    " << line << '\n';
      ctx.err << std::flush;
    }
    throw core::Error(fmt::format("mount_morvane exited immediately (code {}) \u2014 see {}",
                                  exit_code_text(*ended), log_file.string()));
  }
  ctx.out << tr("mount_success", {mountpoint, std::to_string(pid)}) << '\n' << std::flush;
}

void run_mount(CommandContext& ctx) { run_mount_with(ctx, MountTiming{}); }

}  // namespace morvane::cli
