#include "daemon/routes/core_routes.h"

#include <mutex>

#include "core/db/quota_db.h"
#include "core/result.h"
#include "core/db/manifest.h"
#include "core/keys/identity_file.h"
#include "core/keys/identity_toml.h"
#include "core/mount_table.h"
#include "core/paths.h"
#include "core/toml_text.h"
#include "daemon/api/extract.h"
#include "daemon/api/validation.h"
#include "daemon/node/app_state.h"
#include "daemon/config/config.h"
#include "daemon/node/fs_util.h"
#include "daemon/logging/logging.h"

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

IdentityValues read_identity_values(std::string_view identity_text) {
  return core::read_identity_toml(identity_text).value_or(IdentityValues{});
}

std::optional<std::string> add_verifier_line(std::string_view identity_text,
                                             std::string_view verifier) {
  if (identity_text.find("passphrase_verifier_hex") != std::string_view::npos) return std::nullopt;
  std::string out(identity_text);
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += "passphrase_verifier_hex = " + core::toml_basic_string(verifier) + "\n";
  return out;
}

namespace {

// The bytes of the node's own files (directories count nothing): the one
// "used" figure that status and quota both report. A manifest failure
// counts as nothing used.
awaitable<uint64_t> own_file_bytes(AppState& state) {
  auto total_files = [](core::Manifest& m) -> uint64_t {
    try {
      return m.total_file_bytes();
    } catch (const std::exception&) {
      return 0;
    }
  };
  try {
    auto summing = state.databases().with_manifest(total_files);
    co_return co_await std::move(summing);
  } catch (const std::exception&) {
    co_return 0;  // the manifest is not open
  }
}

}  // namespace

awaitable<api::Response> handle_status(AppState& state) {
  core::api::NodeStatus s;
  s.version = std::string(kDaemonVersion);
  s.peer_id = state.peer_id();
  s.uptime_secs = state.uptime_secs();
  s.peers_count = state.peers().count();
  auto read_contribution = [](core::QuotaDb& q) -> uint64_t {
    try {
      return q.read_local_quota().contributed_bytes;
    } catch (const std::exception&) {
      return 0;
    }
  };
  s.quota_total = co_await state.databases().with_quota(read_contribution);
  // Used as /quota counts it, so that status and quota show one figure.
  auto summing = own_file_bytes(state);
  s.quota_used = co_await std::move(summing);
  s.mountpoint = state.config().read([](const Config& c) { return c.mount.mountpoint; });

  struct FileFacts {
    IdentityValues identity;
    bool mounted = false;
  };
  auto job = [&env = state.env(), mountpoint = s.mountpoint, layout = state.layout()] {
    FileFacts f;
    try {
      const core::SecretString text = core::read_identity_conf(env, layout);
      f.identity = read_identity_values(text.view());
    } catch (const std::system_error&) {
      // no identity file (or none readable): the status shows the defaults
    }
    // Not /proc/mounts: that name is a link, and links are not read.
    if (auto mounts = read_file(env, "/proc/self/mounts"))
      f.mounted = core::find_mount(core::parse_mount_table(*mounts), mountpoint) != nullptr;
    return f;
  };
  auto facts = co_await run_on(state.blocking(), std::move(job));
  s.mounted = facts.mounted;
  s.argon2_salt_hex = facts.identity.argon2_salt_hex;
  s.argon2_memory_kb = facts.identity.argon2_memory_kb;
  s.argon2_iterations = facts.identity.argon2_iterations;
  s.argon2_parallelism = facts.identity.argon2_parallelism;
  s.passphrase_verifier_hex = facts.identity.passphrase_verifier_hex;
  s.wrapped_data_key_hex = facts.identity.wrapped_data_key_hex;
  co_return api::json_response(s);
}

awaitable<api::Response> handle_quota(AppState& state) {
  auto read_contributed = [](core::QuotaDb& q) -> core::Result<uint64_t> {
    try {
      return core::success(q.read_local_quota().contributed_bytes);
    } catch (const std::exception& e) {
      return core::failure<uint64_t>(e.what());
    }
  };
  auto contributed = co_await state.databases().with_quota(read_contributed);
  if (!contributed) throw api::ApiFailure(500, std::move(contributed.failure));
  auto summing = own_file_bytes(state);
  const uint64_t used = co_await std::move(summing);
  core::api::QuotaInfo info;
  info.contributed_bytes = *contributed;
  info.used_bytes = used;
  info.available_bytes = used > info.contributed_bytes ? 0 : info.contributed_bytes - used;
  co_return api::json_response(info);
}

awaitable<api::Response> handle_set_session_key(AppState& state,
                                                const core::api::SetSessionKeyBody& body) {
  if (body.key_hex.size() != 64) {
    throw api::bad_request("key_hex must be exactly 64 hex characters (32 bytes)");
  }
  auto key = core::from_hex_fixed<32>(body.key_hex);
  if (!key) throw api::bad_request("key_hex is not valid hexadecimal");
  state.session_key().set(*key);
  core::secure_zero(key->data(), key->size());
  logger(kTargetApi)->info("Session key set");
  if (!body.verifier_hex.empty()) {
    auto job = [&env = state.env(), layout = state.layout(), verifier = body.verifier_hex] {
      persist_verifier(env, layout, verifier);
    };
    co_await run_on(state.blocking(), std::move(job));
  }
  co_return api::Response::empty(204);
}

awaitable<api::Response> handle_clear_session_key(AppState& state) {
  state.session_key().clear();
  logger(kTargetApi)->info("Session key cleared");
  co_return api::Response::empty(204);
}

awaitable<api::Response> handle_shutdown(AppState& state) {
  logger(kTargetApi)->info("Shutdown requested via API");
  state.shutdown().fire();
  co_return api::Response::empty(204);
}

}  // namespace morvane::daemon
