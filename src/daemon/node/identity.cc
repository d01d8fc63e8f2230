#include "daemon/node/identity.h"

#include <cstdio>
#include <cstring>

#include "core/bytes.h"
#include "core/crypto/crypto.h"
#include "core/keys/identity_file.h"
#include "core/keys/identity_toml.h"
#include "core/paths.h"
#include "core/toml_text.h"
#include "daemon/logging/logging.h"
#include "core/env/file_reads.h"
#include "core/env/synced_write.h"

namespace morvane::daemon {
namespace {

namespace env = core::env;

// api_token is 64 hex digits, perhaps with a line feed.
constexpr size_t kMaxApiTokenFile = 4096;

bool usable(std::string_view id) { return !id.empty() && id != "unknown"; }

// Quoted as TOML: an id taken from identity.conf may hold any character.
std::string peer_id_line(std::string_view id) { return "peer_id = " + core::toml_basic_string(id); }

std::optional<std::string> peer_id_from_identity_file(env::Env& env,
                                                      const env::NodeLayout& layout) {
  core::SecretString text;
  try {
    text = core::read_identity_conf(env, layout);
  } catch (const std::system_error&) {
    return std::nullopt;  // missing or unreadable: a new id follows
  }
  auto record = core::read_identity_toml(text.view());
  if (!record) return std::nullopt;  // not TOML: a new id follows
  // Only the id is wanted here; the owner's key material is not kept.
  core::secure_zero(record->argon2_salt_hex);
  core::secure_zero(record->passphrase_verifier_hex);
  core::secure_zero(record->wrapped_data_key_hex);
  if (!usable(record->peer_id)) return std::nullopt;
  return std::move(record->peer_id);
}

// Creates identity.conf holding only the peer id line, readable by the owner
// only: the passphrase verifier is added to it later. O_EXCL: a file that
// appeared meanwhile (the client's, with its key material) is never replaced.
void create_identity_file(env::Env& env, const env::NodeLayout& layout, std::string_view id) {
  const auto path = layout.identity_conf_path();
  try {
    if (path.has_parent_path()) env.create_dirs(path.parent_path());
  } catch (const std::system_error&) {
    // dropped: the write below reports what matters
  }
  try {
    write_file_synced(env, path, peer_id_line(id) + "\n", env::OpenOptions::create_new(0600));
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "Warning: could not write identity.conf: %s\n",
                 std::strerror(e.code().value()));
  }
}

}  // namespace

std::string generate_peer_id(core::env::Env& env) {
  std::array<uint8_t, 32> seed{};
  env.random_bytes(seed);
  auto id = core::blake3_hex(core::ByteView(seed.data(), seed.size()));
  core::secure_zero(seed.data(), seed.size());
  return id;
}

std::string resolve_peer_id(core::env::Env& env, const core::env::NodeLayout& layout,
                            Config& config) {
  if (usable(config.node.peer_id)) return config.node.peer_id;

  std::string id;
  if (auto from_file = peer_id_from_identity_file(env, layout)) {
    id = std::move(*from_file);
    std::fprintf(stderr, "peer_id loaded from identity.conf: %s\n", id.substr(0, 16).c_str());
  } else {
    id = generate_peer_id(env);
    std::fprintf(stderr, "Generated new peer_id: %s\n", id.substr(0, 16).c_str());
    // An existing identity.conf that gave no usable id still holds the
    // owner's key material: it is left as it is, and the new id lives on in
    // config.conf's peer_id line.
    if (!path_exists(env, layout.identity_conf_path())) create_identity_file(env, layout, id);
  }
  config.node.peer_id = id;
  rewrite_config_peer_id(env, layout, id);
  return id;
}

std::string rewrite_peer_id_lines(std::string_view text, std::string_view peer_id) {
  return core::replace_toml_key_lines(text, "peer_id", peer_id_line(peer_id));
}

void rewrite_config_peer_id(core::env::Env& env, const core::env::NodeLayout& layout,
                            std::string_view peer_id) {
  const auto path = layout.config_path();
  auto text = read_config_text(env, path);
  if (!text || !core::is_valid_utf8(*text)) return;
  try {
    env.replace_file(path, rewrite_peer_id_lines(*text, peer_id), file_mode_or(env, path, 0644));
  } catch (const std::exception&) {
    // dropped: the id still holds for this run
  }
}

std::string load_or_create_api_token(core::env::Env& env, const core::env::NodeLayout& layout) {
  const auto path = layout.api_token_path();
  try {
    const core::SecretString text = core::read_secret_file(env, path, kMaxApiTokenFile);
    const std::string_view t = text.view();
    auto b = t.find_first_not_of(" \t\r\n\v\f");
    auto e = t.find_last_not_of(" \t\r\n\v\f");
    std::string token;
    if (b != std::string_view::npos) token = std::string(t.substr(b, e - b + 1));
    if (token.size() == 64 && core::is_valid_utf8(token)) return token;
    core::secure_zero(token);
  } catch (const std::system_error&) {
    // missing or unreadable: a new token follows
  }
  std::array<uint8_t, 32> raw{};
  env.random_bytes(raw);
  std::string token = core::to_hex(core::ByteView(raw.data(), raw.size()));
  core::secure_zero(raw.data(), raw.size());
  try {
    env.create_dirs(layout.identity_dir());
  } catch (const std::system_error&) {
    // dropped: the write below fails too and says nothing either
  }
  try {
    env.replace_file(path, token, 0600);
  } catch (const std::exception&) {
    // The token still serves this run; clients reading the file are refused
    // until the daemon restarts with a writable identity directory.
  }
  logger(kTargetDaemon)->info("Generated new API token at {}", path.string());
  return token;
}

NodeId node_id_for(std::string_view peer_id) {
  if (auto b = core::from_hex_fixed<32>(peer_id)) return *b;
  return core::blake3_hash(core::as_bytes(peer_id));
}

}  // namespace morvane::daemon
