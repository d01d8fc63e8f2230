// save-key: writes the data key to session.key for unattended starts.
#include <nlohmann/json.hpp>

#include <ostream>

#include "cli/commands/commands.h"
#include "cli/commands/unlock.h"
#include "cli/helpers.h"
#include "cli/session_key.h"
#include "core/paths.h"

namespace morvane::cli {

void run_save_key(CommandContext& ctx) {
  // The daemon must be running: the identity values that unlock_data_key works from are read out
  // of its /status answer, not from disk here.
  const HttpResponse r = call_daemon(i18n::translate("daemon_not_responding"), [&] {
    return ctx.api.get(ctx.url("/status"));
  });
  const IdentityKeys id = identity_keys_from_json(nlohmann::json::parse(r.body));
  const Unlocked keys = unlock_data_key(
      id, {"identity.conf has no argon2_salt_hex \u2014 re-run 'morvane init' to migrate.",
           "mount_passphrase_prompt", "Reading passphrase"});

  const auto file = ctx.layout.session_key_path();
  core::with_context("Creating identity directory",
                     [&] { std::filesystem::create_directories(file.parent_path()); });
  // Comes after the unlock, so an exception from the request, the parsing or the passphrase step
  // leaves an existing session.key untouched.
  remove_old_session_key(file);
  std::string hex = key_hex(keys.data);
  // std::string does not clear its memory when destroyed, so the hex copy of the key is wiped on
  // both ways out: here before the rethrow, and below after a successful write.
  try {
    create_session_key(file, hex, context_writing(file.string()));
  } catch (...) {
    core::secure_zero(hex);
    throw;
  }
  core::secure_zero(hex);
  ctx.out << i18n::translate("save_key_written", {file.string()}) << '\n'
          << i18n::translate("save_key_warning", {file.parent_path().string() + "/"}) << '\n'
          << std::flush;
}

}  // namespace morvane::cli
