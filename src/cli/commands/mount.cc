// mount: unlocks the node when no session.key does it, then starts the mount
// program detached from the terminal.
#include <fmt/format.h>
#include <sys/stat.h>

#include <ostream>
#include <thread>

#include "cli/commands/commands.h"
#include "cli/commands/unlock.h"
#include "cli/helpers.h"
#include "cli/process.h"
#include "core/api/records.h"
#include "core/mount_table.h"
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

// POST /session/key with the data key.
void post_session_key(CommandContext& ctx, const IdentityKeys& id) {
  const Unlocked keys = unlock_data_key(
      id, {"identity.conf has no argon2_salt_hex \u2014 run 'morvane init' first",
           "mount_passphrase_prompt", "Reading passphrase"});
  std::string body = session_key_body(keys.data, verifier_to_send(id, keys.derived));
  struct Wipe {
    std::string& s;
    ~Wipe() { core::secure_zero(s); }
  } wipe{body};
  const HttpResponse r = core::with_context("Pushing session key to daemon", [&] {
    return ctx.api.post_json(ctx.url("/session/key"), body);
  });
  if (!r.ok()) throw core::Error(fmt::format("Daemon rejected session key: {}", status_text(r.status)));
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
  const HttpResponse r = core::with_context(tr("mount_daemon_err"), [&] {
    return ctx.api.get(ctx.url("/status"));
  });
  if (!r.ok()) throw core::Error(tr("mount_daemon_status_err"));
  const auto status = core::with_context(tr("ctx_parsing_status"), [&] {
    return core::api::parse_json_value<core::api::NodeStatus>(r.body);
  });
  const std::string mountpoint = ctx.args.value("mountpoint").value_or(status.mountpoint);

  const MountState state = mount_state(mountpoint);
  if (state.kind == MountState::Kind::OwnFuse) throw core::Error(tr("mount_already_mounted", {mountpoint}));
  if (state.kind == MountState::Kind::Busy) throw core::Error(tr("mount_busy", {mountpoint, state.type}));

  // With session.key the daemon unlocked itself at its start.
  if (!has_status(ctx.layout.session_key_path())) {
    IdentityKeys id{status.argon2_salt_hex,
                    {status.argon2_memory_kb, status.argon2_iterations, status.argon2_parallelism},
                    status.passphrase_verifier_hex,
                    status.wrapped_data_key_hex};
    post_session_key(ctx, id);
  }

  const std::string helper = find_mount_helper();
  ChildOptions child{.argv = {helper, "--mountpoint", mountpoint},
                     .env_add = {{"MORVANE_TOKEN", read_api_token(ctx.layout)}, {"MORVANE_SESSION_READY", "1"}},
                     .new_session = true,
                     .null_stdio = true};
  const pid_t pid = core::with_context(context_launching_mount(helper), [&] { return spawn_child(child); });
  for (auto& [name, value] : child.env_add) core::secure_zero(value);
  std::this_thread::sleep_for(timing.settle);
  const auto ended = core::with_context("Checking mount_morvane status", [&] { return poll_child(pid); });
  if (ended) {
    throw core::Error(fmt::format(
        "mount_morvane exited immediately (code {}) \u2014 run 'journalctl -u morvane' for details",
        exit_code_text(*ended)));
  }
  ctx.out << tr("mount_success", {mountpoint, std::to_string(pid)}) << '\n' << std::flush;
}

void run_mount(CommandContext& ctx) { run_mount_with(ctx, MountTiming{}); }

}  // namespace morvane::cli
