#include "daemon/routes/session_key_routes.h"

#include <mutex>

#include <fmt/format.h>

#include "core/api/query.h"
#include "core/db/manifest.h"
#include "core/toml_text.h"
#include "daemon/api/validation.h"
#include "daemon/logging/logging.h"
#include "core/env/file_reads.h"

namespace morvane::daemon {
namespace {

// Serialises rewrites of identity.conf by concurrent session-key posts.
std::mutex g_identity_write;

void persist_verifier(core::env::Env& env, const core::env::NodeLayout& layout,
                      const std::string& verifier) {
  auto log = logger(kTargetApi);
  const auto path = layout.identity_conf_path();
  std::lock_guard<std::mutex> g(g_identity_write);
  auto text = read_file(env, path);
  if (!text) {
    log->warn("Could not read identity.conf to persist verifier: {}", text.failure.message());
    return;
  }
  auto updated = add_verifier_line(*text, verifier);
  if (!updated) return;
  try {
    // A temporary file renamed over the original: a stop half-way can never
    // leave identity.conf cut short and its wrapped data key lost. The
    // verifier lets a reader test passphrases offline, so the file never
    // stays open to group or others (as earlier daemons created it).
    env.replace_file(path, *updated, file_mode_or(env, path, 0600) & 0600);
    log->info("Passphrase verifier persisted to identity.conf");
  } catch (const std::system_error& e) {
    log->warn("Could not persist passphrase verifier to identity.conf: {}", e.code().message());
  }
}

}  // namespace

std::optional<std::string> add_verifier_line(std::string_view identity_text,
                                             std::string_view verifier) {
  if (identity_text.find("passphrase_verifier_hex") != std::string_view::npos) return std::nullopt;
  std::string out(identity_text);
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += "passphrase_verifier_hex = " + core::toml_basic_string(verifier) + "\n";
  return out;
}

awaitable<api::Response> handle_set_session_key(const routes::Deps& deps,
                                                const core::api::SetSessionKeyBody& body) {
  if (body.key_hex.size() != 64) {
    throw api::bad_request("key_hex must be exactly 64 hex characters (32 bytes)");
  }
  auto key = core::from_hex_fixed<32>(body.key_hex);
  if (!key) throw api::bad_request("key_hex is not valid hexadecimal");
  deps.session_keys.set(*key);
  core::secure_zero(key->data(), key->size());
  logger(kTargetApi)->info("Session key set");
  if (!body.verifier_hex.empty()) {
    auto job = [&env = deps.env, &layout = deps.layout, verifier = body.verifier_hex] {
      persist_verifier(env, layout, verifier);
    };
    co_await run_on(deps.runtime.blocking, std::move(job));
  }
  co_return api::Response::empty(204);
}

awaitable<api::Response> handle_clear_session_key(const routes::Deps& deps, std::string query) {
  SessionKeys& keys = deps.session_keys;
  bool when_stored = false;
  for (const auto& [name, value] : core::api::parse_query_pairs(query)) {
    if (name != "when") continue;
    if (value != "stored") throw api::bad_request("when must be \"stored\" when given");
    when_stored = true;
  }
  if (when_stored && keys.copy()) {
    // Marked before the queue is counted: a distribution that empties it
    // meanwhile sees the mark and clears the key itself.
    keys.clear_when_stored();
    size_t queued = 0;
    try {
      auto counting = deps.databases.with_manifest([](core::Manifest& m) { return m.list_inbox_files().size(); });
      queued = co_await std::move(counting);
    } catch (const std::exception& e) {
      throw api::manifest_error_to_internal(e);
    }
    if (queued > 0 && keys.clear_pending()) {
      logger(kTargetApi)->info("Session key kept until the {} file(s) queued through the mount are stored", queued);
      deps.sync_notify.notify_one();  // their distribution goes on at once
      co_return api::Response::text(
          fmt::format("Session key kept until the {} file(s) queued through the mount are stored", queued), 202);
    }
  }
  keys.clear();
  logger(kTargetApi)->info("Session key cleared");
  co_return api::Response::empty(204);
}

}  // namespace morvane::daemon
