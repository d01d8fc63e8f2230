#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "cli/commands/commands.h"
#include "cli/commands/recovery_steps.h"
#include "cli/commands/restore_location.h"
#include "cli/helpers.h"
#include "core/db/snapshot_handover.h"
#include "core/env/clock.h"
#include "core/keys/identity_toml.h"
#include "core/keys/passphrase_keys.h"
#include "core/paths.h"

namespace morvane::cli {
namespace {

constexpr size_t kMaxIdentityBytes = 1024 * 1024;

std::string tr(std::string_view key, std::vector<std::string> args = {}) {
  return i18n::translate(key, args);
}

bool examinable(const path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool has_suffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Copies the backup's identity file over the node's and makes its peer id the
// configured one, so the restored manifest opens under the id it was made for.
void restore_identity_conf(core::env::Env& env, const NodeLayout& node, const path& file, std::ostream& out) {
  std::string text;
  try {
    text = read_file_nofollow(file, kMaxIdentityBytes);
  } catch (const std::exception&) {
    out << tr("recover_identity_not_found") << '\n';
    return;
  }
  if (!core::is_valid_utf8(text)) {
    out << tr("recover_identity_not_found") << '\n';
    return;
  }
  core::with_context("Restoring identity.conf",
                     [&] { write_private_file(env, node.identity_conf_path(), text); });
  out << tr("recover_identity_restored") << '\n';
  try {
    const auto table = core::parse_toml_table(text);
    if (const auto* id = table.get_as<std::string>("peer_id"))
      replace_config_peer_id(env, node.config_path(), id->get());
  } catch (const core::Error&) {
    // Copied as it was; a file that is not TOML names no peer id.
  }
}

void recover_from_backup(CommandContext& ctx, std::optional<path> given) {
  std::ostream& out = ctx.out;
  const LocalDaemon daemon{ctx.layout, ctx.api_base};
  path dir;
  if (given) {
    dir = *given;
  } else {
    const auto latest = find_latest_backup_dir();
    if (!latest) throw core::Error(tr("recover_no_backup", {"/tmp"}));
    dir = *latest;
    out << tr("recover_backup_dir", {dir.string()}) << '\n';
  }
  const path manifest = dir / "manifest.db";
  if (!examinable(manifest)) throw core::Error(tr("recover_manifest_not_found", {dir.string()}));
  out << tr("recover_files_found", {std::to_string(count_manifest_files(ctx.env, manifest))}) << '\n';
  confirm_manifest_replace(ctx.env, ctx.layout, out, ctx.in);
  const bool running = probe_daemon(daemon);
  // Read as it is sent or copied, never whole: only a link at its name or a
  // file that is not a regular one is refused.
  core::with_context(context_reading(manifest.string()), [&] { check_regular_nofollow(manifest); });
  if (running) {
    out << tr("recover_hot_restoring") << '\n' << std::flush;
    hot_restore_manifest(daemon, manifest);
    out << tr("recover_hot_ok") << '\n';
  } else {
    stop_daemon(daemon, "recover_daemon_stopped", out);
    install_manifest(ctx.env, ctx.layout, manifest, context_restoring_manifest(manifest.string()));
  }
  out << tr("recover_restored", {dir.string()}) << '\n';
  path identity = dir / "identity.conf";
  if (!examinable(identity)) identity = dir / "identity.toml";
  if (!examinable(identity))
    out << tr("recover_identity_not_found") << '\n';
  else
    restore_identity_conf(ctx.env, ctx.layout, identity, out);
  // The shards the backup places on this machine's disk may be gone with
  // it: the daemon asks its peers where they are before it prunes.
  if (!running) mark_manifest_unlocated(ctx.env, ctx.layout.manifest_db_path(), node_manifest_key(ctx.layout));
  restore_peers_from_manifest(ctx.env, ctx.layout, out);
  out << tr("recover_hint") << '\n' << std::flush;
}

// Argon2id numbers that cannot run are named before the passphrase is asked.
void check_params(const core::IdentityFields& f) {
  try {
    core::check_argon2_params(f.argon2_params());
  } catch (const core::CryptoError& e) {
    // The reason alone, without the generic derivation wording around it.
    const std::string_view text = e.what();
    const std::string_view prefix = "Argon2 key derivation failed: ";
    throw core::Error(fmt::format("Invalid argon2 params: {}", text.rfind(prefix, 0) == 0
                                                                   ? text.substr(prefix.size())
                                                                   : text));
  }
}

void recover_from_peer(CommandContext& ctx, const RestoreIdentity& identity,
                       const std::string& peer) {
  std::ostream& out = ctx.out;
  const LocalDaemon daemon{ctx.layout, ctx.api_base};
  const auto& f = identity.fields;
  check_params(f);
  // A wrong passphrase shows here, before the daemon is touched.
  const Unlocked keys = unlock_restored_identity(identity);
  // With the passphrase from MORVANE_PASSPHRASE and no terminal to answer,
  // the command runs as printed: nobody is there to type "yes".
  const bool unattended = passphrase_from_env().has_value() && ::isatty(STDIN_FILENO) != 1;
  confirm_manifest_replace(ctx.env, ctx.layout, out, ctx.in, unattended);
  bool running = probe_daemon(daemon);
  if (running) {
    // A daemon running as another node (a plain init before the recovery)
    // would open the restored manifest under that node's key: it is
    // stopped, and the manifest installed as for a stopped daemon.
    const auto serving = daemon_peer_id(daemon);
    if (serving && *serving != f.peer_id) {
      out << tr("recover_other_node_running", {*serving}) << '\n' << std::flush;
      running = false;
    }
  }
  if (!running) stop_daemon(daemon, "recover_daemon_stopped", out);
  const FetchedSnapshot fetched = fetch_and_open_snapshot(ctx.env, out, peer, f.peer_id, keys.data.get());
  const ScratchFile& manifest = fetched.manifest;
  const auto rebuild = locate_restored_manifest(ctx.env, ctx.layout, manifest.file(),
                                                node_manifest_key(ctx.layout, f.peer_id), f.peer_id, peer, out);
  std::optional<RestoredManifest> restored;
  if (running) {
    // Before the swap, so that the first snapshot built after it is sealed
    // over the copy; withdrawn when the daemon refuses the manifest.
    hand_over_fetched(ctx.env, ctx.layout, fetched);
    out << tr("recover_hot_restoring") << '\n' << std::flush;
    try {
      restored = hot_restore_manifest(daemon, manifest.file());
    } catch (...) {
      core::withdraw_handed_snapshot(ctx.env, core::sealed_snapshot_beside(ctx.layout.manifest_db_path()));
      throw;
    }
    out << tr("recover_hot_ok") << '\n';
  } else {
    install_manifest(ctx.env, ctx.layout, manifest.file(), "Writing manifest.db");
    hand_over_fetched(ctx.env, ctx.layout, fetched);
  }
  if (!restored)
    restored = inspect_restored_manifest(ctx.env, ctx.layout.manifest_db_path(),
                                         node_manifest_key(ctx.layout, f.peer_id));
  print_restored_manifest(restored.value_or(RestoredManifest{}), core::env::unix_seconds(ctx.env), out);
  if (rebuild) print_rebuild_count(*rebuild, out);
  if (rebuild) print_newer_copies(*rebuild, core::env::unix_seconds(ctx.env), out);
  const std::string text = restored_identity_text(identity, &keys.derived.get());
  const path conf = ctx.layout.identity_conf_path();
  core::with_context("Creating identity directory",
                     [&] { std::filesystem::create_directories(conf.parent_path()); });
  core::with_context("Restoring identity.conf", [&] { write_private_file(ctx.env, conf, text); });
  out << tr("recover_identity_restored") << '\n';
  replace_config_peer_id(ctx.env, ctx.layout.config_path(), f.peer_id);
  restore_peers_from_manifest(ctx.env, ctx.layout, out);
  out << tr("recover_hint") << '\n' << std::flush;
}

}  // namespace

void run_recover(CommandContext& ctx) {
  const auto source = identity_source(ctx.args);
  const auto peer = peer_argument(ctx.args);
  if (!source) return recover_from_backup(ctx, std::nullopt);
  const std::string& s = *source;
  const bool is_string = s.rfind(core::kIdentityPrefix, 0) == 0;
  const bool is_file = !is_string && s.size() >= 5 && (has_suffix(s, ".conf") || has_suffix(s, ".toml"));
  if (!is_string && !is_file) {
    // Nothing on disk by that name: most likely a mistyped or cut identity
    // string, which is said as such rather than as a backup without its
    // manifest.
    struct stat st {};
    if (::lstat(s.c_str(), &st) != 0 && errno == ENOENT) throw core::Error(tr("identity_source_unknown", {s}));
    return recover_from_backup(ctx, path(s));
  }
  if (!peer) throw core::Error(tr("recover_peer_required"));
  RestoreIdentity identity;
  if (is_string) {
    try {
      identity.fields = core::decode_identity_string(s);
    } catch (const core::IdentityError& e) {
      throw core::Error(fmt::format("{}: {}", tr("recover_invalid_identity_string"), e.what()));
    }
  } else {
    identity = read_restore_identity(s, context_reading(s), "Parsing identity.conf");
  }
  recover_from_peer(ctx, identity, *peer);
}

}  // namespace morvane::cli
