#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <iostream>

#include "cli/commands/commands.h"
#include "cli/commands/init_config.h"
#include "cli/commands/recovery_steps.h"
#include "cli/commands/restore_location.h"
#include "cli/helpers.h"
#include "cli/node_daemon.h"
#include "cli/process.h"
#include "cli/session_key.h"
#include "core/crypto/crypto.h"
#include "core/db/manifest.h"
#include "core/env/child.h"
#include "core/env/clock.h"
#include "core/env/env.h"
#include "core/keys/identity_toml.h"
#include "core/keys/passphrase_keys.h"
#include "core/paths.h"

namespace morvane::cli {
namespace {

constexpr uint64_t kDefaultQuotaGb = 10;
constexpr std::string_view kDefaultMountpoint = "/mnt/morvane";

std::string tr(std::string_view key, std::vector<std::string> args = {}) {
  return i18n::translate(key, args);
}

std::system_error io_error(int err) { return std::system_error(err, std::generic_category()); }

// What init learned before it changes anything.
struct Plan {
  bool unattended = false;
  bool reinit = false;
  uint64_t quota_gb = kDefaultQuotaGb;
  std::string mountpoint{kDefaultMountpoint};
  std::string peer_id;
  std::string identity_text;
  // The new identity's string for the recovery box (interactive, new only).
  std::optional<std::string> identity_string;
  // The data key as hex, for session.key (unattended only).
  std::string data_key_hex;
  // The snapshot fetched from a peer (and the manifest it holds), and that peer.
  std::optional<FetchedSnapshot> manifest;
  std::string manifest_peer;
  uint32_t memory_kb = 65536, iterations = 3, parallelism = 4;

  Plan() = default;
  Plan(const Plan&) = delete;
  Plan& operator=(const Plan&) = delete;
  ~Plan() { core::secure_zero(data_key_hex); }
};

// An empty answer is the default; else digits with at most one leading '+'.
uint64_t read_quota_answer(std::istream& in, uint64_t fallback) {
  const Answer answer = read_answer(in);
  if (!answer.text || answer.text->empty()) {
    if (answer.too_long) throw core::Error("Invalid input");
    return fallback;
  }
  std::string_view s = *answer.text;
  if (s.front() == '+') s.remove_prefix(1);
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (answer.too_long || s.empty() || ec != std::errc() || end != s.data() + s.size())
    throw core::Error("Invalid input");
  return value;
}

std::string read_line_or_default(std::istream& in, std::string_view fallback) {
  const Answer answer = read_answer(in);
  if (answer.too_long) throw core::Error("Invalid input");
  if (!answer.text || answer.text->empty()) return std::string(fallback);
  return *answer.text;
}

void prompt(std::ostream& out, std::string_view key) { out << tr(key) << std::flush; }

// The mount point must be usable before the old node is erased: a directory
// (or nothing yet), and empty when asked interactively.
void check_mountpoint(const std::string& mountpoint, const NodeLayout& node, bool check_empty) {
  // Never one that another node of the machine uses, or another mount.
  if (!mountpoint_free_for(mountpoint, node)) throw core::Error(tr("init_mount_taken", {mountpoint}));
  std::error_code ec;
  const auto status = std::filesystem::status(mountpoint, ec);
  if (!std::filesystem::exists(status)) return;
  if (!std::filesystem::is_directory(status)) {
    try {
      throw std::system_error(ENOTDIR, std::generic_category(), mountpoint);
    } catch (...) {
      core::throw_context(context_creating_mountpoint(mountpoint));
    }
  }
  if (check_empty && !mountpoint_unused_for(mountpoint, node)) throw core::Error(tr("init_mount_not_empty"));
}

// MORVANE_MOUNTPOINT names the mount point without a terminal.
std::optional<std::string> mountpoint_from_env() {
  const char* v = std::getenv("MORVANE_MOUNTPOINT");
  if (v == nullptr || *v == '\0' || !core::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

void warn_about_data(core::env::Env& env, const NodeLayout& node, std::ostream& out) {
  out << tr("init_data_exists", {node.data_dir().string()}) << '\n';
  const ManifestCounts counts = inspect_manifest(env, node.manifest_db_path(), node_manifest_key(node));
  if (counts.exists && !counts.readable) {
    // A manifest that opens under no key known here: what it tracks is unknown.
    out << tr("init_warn_data_loss") << '\n';
  } else if (counts.remote_shards != 0) {
    out << tr("init_warn_remote_shards",
              {std::to_string(counts.remote_shards), std::to_string(counts.files)})
        << '\n'
        << tr("init_warn_data_loss") << '\n';
  }
  for (const char* key : {"init_will_erase", "init_erase_peers", "init_erase_manifest",
                          "init_erase_chunks", "init_erase_identity"})
    out << tr(key) << '\n';
}

RestoreIdentity read_restore_source(const std::string& source, std::ostream& out) {
  RestoreIdentity identity;
  if (source.rfind(core::kIdentityPrefix, 0) == 0) {
    identity.fields = core::with_context("Decoding identity string",
                                         [&] { return core::decode_identity_string(source); });
    out << tr("init_restore_from_string") << '\n';
  } else {
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0 && errno == ENOENT)
      throw core::Error(tr("identity_source_unknown", {source}));
    identity = read_restore_identity(source, fmt::format("Reading backup identity: {}", source),
                                     context_parsing_path(source));
    out << tr("init_restore_from_backup", {source}) << '\n';
  }
  return identity;
}

// Unlocks a restored identity with the passphrase and fetches its manifest.
void plan_restore(core::env::Env& env, Plan& plan, const RestoreIdentity& identity,
                  const std::optional<std::string>& peer, std::ostream& out) {
  const auto& f = identity.fields;
  plan.peer_id = f.peer_id;
  plan.memory_kb = f.argon2_memory_kb;
  plan.iterations = f.argon2_iterations;
  plan.parallelism = f.argon2_parallelism;
  if (!peer && !plan.unattended) {
    plan.identity_text = core::with_context("Serializing identity", [&] {
      return core::IdentityToml{f.peer_id, f.argon2_salt_hex, f.argon2_memory_kb,
                                f.argon2_iterations, f.argon2_parallelism, identity.verifier_hex,
                                f.wrapped_data_key_hex}
          .to_toml();
    });
    return;
  }
  // Unattended, the passphrase comes from MORVANE_PASSPHRASE and is checked
  // here, before anything is erased; session.key lets the daemon unlock the
  // node by itself.
  const Unlocked keys = unlock_restored_identity(identity);
  if (plan.unattended) plan.data_key_hex = key_hex(keys.data);
  if (peer) {
    plan.manifest.emplace(fetch_and_open_snapshot(env, out, *peer, f.peer_id, keys.data.get()));
    plan.manifest_peer = *peer;
  }
  std::string verifier = identity.verifier_hex;
  if (verifier.empty()) verifier = core::make_passphrase_verifier(keys.derived.get());
  plan.identity_text = core::with_context("Serializing identity", [&] {
    return core::IdentityToml{f.peer_id, f.argon2_salt_hex, f.argon2_memory_kb,
                              f.argon2_iterations, f.argon2_parallelism, verifier,
                              f.wrapped_data_key_hex}
        .to_toml();
  });
}

core::SecretString ask_new_passphrase() {
  const auto ask = [](std::string_view key) {
    return core::with_context("Reading passphrase", [&] { return core::read_passphrase(tr(key)); });
  };
  core::SecretString first = ask("init_passphrase");
  const core::SecretString second = ask("init_passphrase_confirm");
  if (!(first == second)) throw core::Error(tr("init_passphrase_mismatch"));
  return first;
}

void plan_new_identity(Plan& plan, const core::SecretString& passphrase) {
  const auto salt = core::random_array<core::kSaltSize>();
  const core::Argon2Params params{};
  const core::SecretKey derived =
      make_key_derivation_error([&] { return core::derive_key(passphrase.view(), salt, params); });
  std::string verifier, wrapped;
  try {
    verifier = core::make_passphrase_verifier(derived.get());
  } catch (const core::CryptoError& e) {
    throw core::Error(fmt::format("Creating verifier failed: {}", e.what()));
  }
  const core::SecretKey data_key(core::random_array<core::kKeySize>());
  try {
    wrapped = core::wrap_data_key(derived.get(), data_key.get());
  } catch (const core::CryptoError& e) {
    throw core::Error(fmt::format("Wrapping data key failed: {}", e.what()));
  }
  if (plan.unattended) plan.data_key_hex = key_hex(data_key);
  plan.peer_id = core::blake3_hex(core::random_array<32>());
  const core::IdentityToml record{plan.peer_id, core::to_hex(salt),    params.memory_kb,
                                  params.iterations, params.parallelism, verifier, wrapped};
  plan.identity_text = core::with_context("Serializing identity", [&] { return record.to_toml(); });
  if (!plan.unattended) plan.identity_string = core::encode_identity_string(record.fields());
}

// Copies one node file into the backup: never through a link, never over an
// existing file.
void copy_into_backup(const path& from, const path& to) {
  const std::string data = read_file_nofollow(from, size_t{16} << 30);
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), to.string());
  size_t done = 0;
  int err = 0;
  while (done < data.size() && err == 0) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) err = n < 0 ? errno : EIO;
    else done += static_cast<size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) throw std::system_error(err, std::generic_category(), to.string());
}

// The manifest as one self-contained file: a running daemon keeps its latest
// changes in the write-ahead log, which a copy of manifest.db alone would
// miss. A file neither the node's key nor no key opens is copied as it stands.
void backup_manifest(core::env::Env& env, const NodeLayout& node, const path& from, const path& to) {
  std::optional<std::string> key = node_manifest_key(node);
  for (const bool keyed : {true, false}) {
    if (keyed && !key) continue;
    try {
      core::copy_manifest(env, from, to, keyed ? std::optional<std::string_view>(*key) : std::nullopt);
      if (key) core::secure_zero(*key);
      return;
    } catch (const core::ManifestError&) {
      // not this key; the next way is tried
    }
  }
  if (key) core::secure_zero(*key);
  copy_into_backup(from, to);
}

// The backup directory, named by the time in seconds and made exclusively:
// one planted in /tmp beforehand is never written into. Another init on
// this machine (another node's) may have taken this second's name: the next
// free second is taken then, a few at most; past them the backup fails
// instead of receiving the node's files.
path make_backup_dir(int64_t seconds) {
  for (int tries = 0;; ++tries, ++seconds) {
    const path dir = fmt::format("/tmp/morvane_backup_{}", seconds);
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST || tries == 7) throw std::system_error(errno, std::generic_category(), dir.string());
  }
}

// Copies the node's manifest and identity into `dir`, made by make_backup_dir.
void backup_node_files(core::env::Env& env, const NodeLayout& node, const path& dir) {
  std::error_code ec;
  const path manifest = node.manifest_db_path();
  if (std::filesystem::exists(std::filesystem::symlink_status(manifest, ec))) {
    backup_manifest(env, node, manifest, dir / manifest.filename());
  }
  const path identity = node.identity_conf_path();
  if (std::filesystem::exists(std::filesystem::symlink_status(identity, ec))) {
    copy_into_backup(identity, dir / identity.filename());
  }
}

std::string configured_mountpoint(const NodeLayout& node) {
  std::string text;
  try {
    text = read_file_limited(node.config_path(), 1024 * 1024);
  } catch (const std::exception&) {
    return std::string(kDefaultMountpoint);
  }
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.rfind("mountpoint", 0) != 0) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) break;
    std::string_view value = line.substr(eq + 1);
    value = value.substr(0, value.find('='));
    value = trim_whitespace(value);
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    return std::string(value);
  }
  return std::string(kDefaultMountpoint);
}

void unmount_configured_mountpoint(const NodeLayout& node) {
  const std::string mountpoint = configured_mountpoint(node);
  if (!own_mount_present(mountpoint, node_id(node), kMountTable, /*node_mountpoint=*/true))
    return;  // nothing of ours there
  // Its outcome does not matter: an unmounted node is what is wanted.
  (void)core::env::run_unmount_helper(mountpoint, core::env::kUnmountTimeout, {"fusermount"});
}

void erase_node(const NodeLayout& node) {
  const path manifest = node.manifest_db_path();
  const path quota = node.quota_db_path();
  const std::vector<path> files = {
      manifest, path(manifest).replace_extension("db-wal"), path(manifest).replace_extension("db-shm"),
      quota,    path(quota).replace_extension("db-wal"),    path(quota).replace_extension("db-shm"),
      node.identity_conf_path(), node.config_path(), node.api_token_path(),
      // The old data key would otherwise unlock the new node at the next start.
      node.session_key_path()};
  std::error_code ec;
  for (const path& file : files) {
    if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec))) continue;
    core::with_context(context_deleting_path(file.string()), [&] {
      if (::unlink(file.c_str()) != 0) throw io_error(errno);
    });
  }
  const path chunks = node.chunks_dir();
  if (std::filesystem::exists(std::filesystem::symlink_status(chunks, ec)))
    core::with_context(context_deleting_chunks(chunks.string()),
                       [&] { std::filesystem::remove_all(chunks); });
  const path inbox = node.inbox_dir();
  if (std::filesystem::exists(std::filesystem::symlink_status(inbox, ec)))
    core::with_context(context_wiping_inbox(inbox.string()),
                       [&] { std::filesystem::remove_all(inbox); });
}

mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

void write_session_key(const NodeLayout& node, const std::string& hex) {
  const path file = node.session_key_path();
  try {
    remove_old_session_key(file);
  } catch (const std::exception&) {
    // Creating the new one exclusively then reports the problem.
  }
  create_session_key(file, hex, "Writing session.key");
}

void write_node(core::env::Env& env, const NodeLayout& node, const Plan& plan, uint16_t api_port, std::ostream& out) {
  for (const path& dir : node.node_dirs()) {
    core::with_context(fmt::format("Creating {}", dir.string()),
                       [&] { std::filesystem::create_directories(dir); });
    // The identity folder holds the keys: its owner only, as save-key advises.
    const auto mode = dir == node.identity_dir() ? 0700 : 0750;
    core::with_context(fmt::format("Setting {:o} permissions on {}", mode, dir.string()), [&] {
      std::filesystem::permissions(dir, std::filesystem::perms(mode));
    });
  }
  core::with_context(context_creating_mountpoint(plan.mountpoint),
                     [&] { std::filesystem::create_directories(plan.mountpoint); });
  mark_mountpoint(plan.mountpoint, node);
  core::with_context("Writing identity.conf",
                     [&] { write_private_file(env, node.identity_conf_path(), plan.identity_text); });
  InitConfigValues values{plan.peer_id, api_port, plan.quota_gb, node.chunks_dir().string(),
                          node.manifest_db_path().string(), node.quota_db_path().string(),
                          plan.mountpoint, plan.memory_kb, plan.iterations, plan.parallelism};
  // MORVANE_LISTEN's address, else the one a config left here names, else
  // the default: the node keeps it when started later without the variable.
  if (auto listen = split_host_port(resolve_p2p_listen(std::nullopt, node)))
    std::tie(values.listen_host, values.listen_port) = *listen;
  const std::string config = render_init_config(values);
  core::with_context("Writing config.conf", [&] {
    env.replace_file(node.config_path(), config, 0666 & ~current_umask());
  });
  if (plan.unattended) write_session_key(node, plan.data_key_hex);
  if (plan.manifest) {
    const path& manifest = plan.manifest->manifest.file();
    const auto rebuild = locate_restored_manifest(env, node, manifest, node_manifest_key(node, plan.peer_id),
                                                  plan.peer_id, plan.manifest_peer, out);
    install_manifest(env, node, manifest, "Writing manifest.db");
    hand_over_fetched(env, node, *plan.manifest);
    print_restored_manifest(
        inspect_restored_manifest(env, node.manifest_db_path(), node_manifest_key(node)).value_or(RestoredManifest{}),
        core::env::unix_seconds(env), out);
    if (rebuild) print_rebuild_count(*rebuild, out);
    if (rebuild) print_newer_copies(*rebuild, core::env::unix_seconds(env), out);
    restore_peers_from_manifest(env, node, out);
  }
}

void print_summary(const Plan& plan, std::ostream& out) {
  out << '\n'
      << tr("init_success", {plan.peer_id.substr(0, 16), plan.mountpoint}) << '\n'
      << tr("init_start_hint") << '\n'
      << tr("init_save_id_hint") << '\n';
  if (!plan.identity_string) return;
  std::string rule;
  for (int i = 0; i < 70; ++i) rule += "\u2550";
  out << '\n'
      << rule << '\n'
      << tr("init_backup_box_title") << '\n'
      << rule << '\n'
      << tr("init_backup_box_string_desc") << '\n'
      << '\n'
      << "  " << *plan.identity_string << '\n'
      << '\n'
      << tr("init_backup_box_restore_title") << '\n'
      << tr("init_backup_box_step1_string") << '\n'
      << tr("init_backup_box_step2") << '\n'
      << rule << '\n';
}

// The backup directory's time stamp: whole seconds, never negative.
int64_t backup_seconds(core::env::Env& env) {
  return std::max<int64_t>(0, core::env::unix_seconds(env));
}

}  // namespace

void run_init(CommandContext& ctx) {
  std::ostream& out = ctx.out;
  std::istream& in = ctx.in;
  const NodeLayout& node = ctx.layout;
  const auto source = identity_source(ctx.args);
  const auto peer = peer_argument(ctx.args);
  const auto env_passphrase = passphrase_from_env();
  Plan plan;
  plan.unattended = env_passphrase.has_value();

  if (peer && !source) throw core::Error(tr("init_peer_requires_backup"));
  std::optional<RestoreIdentity> restore;
  if (source) restore = read_restore_source(*source, out);

  std::error_code ec;
  plan.reinit = std::filesystem::exists(node.manifest_db_path(), ec) ||
                std::filesystem::exists(node.identity_conf_path(), ec);
  if (plan.reinit && plan.unattended) {
    // The first line is the fixed text scripts look for; what it means and
    // what to do follow on the error stream, in the owner's language.
    out << "morvane est déjà initialisé, initialisation ignorée.\n" << std::flush;
    ctx.err << tr("init_already_initialized", {node.data_dir().string()}) << '\n' << std::flush;
    return;
  }
  if (plan.reinit) {
    warn_about_data(ctx.env, node, out);
    if (!ask_confirmation(out, in, tr("init_confirm_prompt"))) cancel_command(out);
  }

  // Everything is asked and checked before the old node is touched, so a
  // typo or a wrong passphrase never leaves an erased node behind.
  out << tr("init_starting") << '\n';
  if (!plan.unattended) {
    prompt(out, "init_quota_prompt");
    plan.quota_gb = read_quota_answer(in, kDefaultQuotaGb);
  }
  // The default offered, or taken without a terminal, is one no other node
  // uses; MORVANE_MOUNTPOINT chooses it.
  const auto chosen = mountpoint_from_env();
  std::string default_mountpoint;
  bool picked = false;
  if (chosen) {
    default_mountpoint = *chosen;
  } else if (const auto old = node_mountpoint(node); old && mountpoint_unused_for(*old, node)) {
    default_mountpoint = *old;  // a reinitialised node keeps its own
  } else {
    default_mountpoint = pick_mountpoint(node);
    picked = true;
  }
  if (!plan.unattended) {
    out << tr("init_mount_prompt", {default_mountpoint}) << std::flush;
    plan.mountpoint = read_line_or_default(in, default_mountpoint);
  } else {
    plan.mountpoint = default_mountpoint;
    if (picked && plan.mountpoint != kDefaultMountpoint)
      out << tr("init_mount_chosen", {std::string(kDefaultMountpoint), plan.mountpoint}) << '\n';
  }
  check_mountpoint(plan.mountpoint, node, !plan.unattended);
  if (restore) {
    plan_restore(ctx.env, plan, *restore, peer, out);
  } else {
    const core::SecretString passphrase =
        plan.unattended ? core::SecretString(env_passphrase->view()) : ask_new_passphrase();
    // Nothing is erased yet: an empty passphrase would guard the key by nothing.
    check_new_passphrase(passphrase.view(), out);
    plan_new_identity(plan, passphrase);
  }

  if (plan.reinit) {
    path backup;
    try {
      backup = make_backup_dir(backup_seconds(ctx.env));
      backup_node_files(ctx.env, node, backup);
    } catch (const std::exception& e) {
      throw core::Error(tr("init_backup_failed", {e.what()}));
    }
    out << tr("init_backup_created", {backup.string()}) << '\n'
        << tr("init_backup_hint", {backup.string()}) << '\n';
    stop_daemon({node, ctx.api_base}, "init_daemon_stopped", out);
    unmount_configured_mountpoint(node);
    erase_node(node);
    out << tr("init_data_erased") << '\n';
  }
  write_node(ctx.env, node, plan, ctx.api_port, out);
  print_summary(plan, out);
  out << std::flush;
  if (!out) throw core::Error("Writing to standard output failed");
}

}  // namespace morvane::cli
