// passwd: seals the same data key under a new passphrase.
#include <fmt/format.h>
#include <sys/stat.h>

#include <ostream>

#include "cli/commands/commands.h"
#include "cli/commands/unlock.h"
#include "cli/helpers.h"
#include "cli/session_key.h"
#include "core/keys/identity_file.h"
#include "core/keys/identity_toml.h"
#include "core/paths.h"

namespace morvane::cli {
namespace {

constexpr size_t kMaxIdentityFile = 1024 * 1024;

std::string tr(std::string_view key) { return i18n::translate(key); }

// The prompt is given as a translation key, while the context is literal text attached to the
// error if reading fails, so each of the two new-passphrase reads can be told apart.
core::SecretString ask(std::string_view prompt_key, std::string_view context) {
  return core::with_context(context, [&] { return core::read_passphrase(tr(prompt_key)); });
}

}  // namespace

// The data key itself stays the same and only its wrapping changes, so whatever it encrypts needs
// no rewriting. All prompts, checks and key derivation come before the first write, so an error in
// any of them leaves the disk as it was.
void run_passwd_with(core::env::Env& env, const core::env::NodeLayout& layout,
                     const std::string& api_base, std::ostream& out) {
  const auto file = layout.identity_conf_path();
  const std::string text = core::with_context(context_no_identity(file.string()), [&] {
    return read_file_limited(file, kMaxIdentityFile);
  });
  const core::IdentityToml record = core::identity_toml_from_table(core::parse_identity_toml(text));
  const std::string& peer_id = record.peer_id;
  IdentityKeys id;
  id.salt_hex = record.argon2_salt_hex;
  id.params = {record.argon2_memory_kb, record.argon2_iterations, record.argon2_parallelism};
  id.verifier_hex = record.passphrase_verifier_hex;
  id.wrapped_hex = record.wrapped_data_key_hex;

  // The current passphrase has to open the data key before a new one is asked for; the opened key
  // is needed twice below, for the new wrapping and for session.key.
  const Unlocked current = unlock_data_key(
      id, {"identity.conf has no argon2_salt_hex \u2014 run 'morvane init' first",
           "passwd_current_prompt", "Reading current passphrase"});
  core::SecretString first = ask("passwd_new_prompt", "Reading new passphrase");
  core::SecretString second = ask("passwd_confirm_prompt", "Confirming new passphrase");
  if (!(first == second)) throw core::Error(tr("init_passphrase_mismatch"));
  check_new_passphrase(first.view(), out);
  second.wipe();

  // The salt is new but the Argon2 costs are carried over from the record. The same salt and costs
  // must go into the file written below, or the new passphrase would derive a different key and no
  // longer open the data key.
  const auto salt = core::random_array<core::kSaltSize>();
  const core::SecretKey derived = make_key_derivation_error(
      [&] { return core::derive_key(first.view(), salt, id.params); });
  first.wipe();
  std::string wrapped, verifier;
  try {
    wrapped = core::wrap_data_key(derived.get(), current.data.get());
  } catch (const core::CryptoError& e) {
    throw core::Error(fmt::format("Wrapping data key: {}", e.what()));
  }
  try {
    verifier = core::make_passphrase_verifier(derived.get());
  } catch (const core::CryptoError& e) {
    throw core::Error(fmt::format("Creating verifier: {}", e.what()));
  }
  const std::string toml_text = core::serialize_identity_toml(
      peer_id, core::to_hex(salt), id.params.memory_kb, id.params.iterations,
      id.params.parallelism, verifier, wrapped);
  // Written in full and flushed before it replaces the old file, so a failure
  // leaves the old passphrase in force and no half-written identity.
  core::with_context("Replacing identity.conf",
                     [&] { core::write_identity_conf(env, layout, toml_text, 0600); });
  out << tr("passwd_identity_updated") << '\n' << std::flush;

  const auto key_file = layout.session_key_path();
  struct stat st {};
  // By now the new passphrase is in force, and an error here does not undo that. lstat looks at
  // the entry itself, so even a dangling symlink counts as present; with no entry, none is
  // created.
  if (::lstat(key_file.c_str(), &st) == 0) {
    remove_old_session_key(key_file);
    std::string hex = key_hex(current.data);
    try {
      create_session_key(key_file, hex, "Writing session.key");
    } catch (...) {
      // The hex text is the data key in the clear, so it is zeroed on the failure path as well as
      // after success.
      core::secure_zero(hex);
      throw;
    }
    core::secure_zero(hex);
    out << tr("passwd_session_key_updated") << '\n' << std::flush;
  }

  // Only tells the owner what happens next; never fails the command.
  std::string token = read_api_token(layout);
  std::optional<long> probe;
  try {
    HttpClient::Options options;
    // Bounds the wait on a daemon that accepts the connection but does not answer.
    options.timeout = std::chrono::seconds(2);
    HttpClient client(std::move(options));
    probe = send_status_probe(&client, api_base, token);
  } catch (const std::exception&) {
    probe = send_status_probe(nullptr, api_base, token);
  }
  core::secure_zero(token);
  // Only a result of exactly 1 reports a running daemon; any other result reads as not running.
  out << tr(is_success_status(probe) == 1 ? "passwd_daemon_running" : "passwd_daemon_not_running")
      << '\n'
      << tr("passwd_success") << '\n'
      << tr("passwd_old_copies") << '\n'
      << std::flush;
}

void run_passwd(CommandContext& ctx) {
  run_passwd_with(ctx.env, ctx.layout, ctx.api_base, ctx.out);
}

}  // namespace morvane::cli
