#include "daemon/node/identity.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <toml++/toml.h>

#include "core/bytes.h"
#include "core/crypto.h"
#include "core/paths.h"
#include "daemon/node/fs_util.h"
#include "daemon/logging/logging.h"

namespace morvane::daemon {
namespace {

bool usable(std::string_view id) { return !id.empty() && id != "unknown"; }

std::string peer_id_line(std::string_view id) { return "peer_id = \"" + std::string(id) + "\""; }

std::optional<std::string> peer_id_from_identity_file(const core::env::NodeLayout& layout) {
  auto text = read_file(layout.identity_conf_path());
  if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
  try {
    toml::table t = toml::parse(*text);
    auto id = t["peer_id"].value_exact<std::string>();
    if (id && usable(*id)) return id;
  } catch (const toml::parse_error&) {
    // not TOML: fall through to a new id
  }
  return std::nullopt;
}

// Creates identity.conf holding only the peer id line. O_EXCL: a file that
// appeared meanwhile (the client's, with its key material) is never replaced.
void create_identity_file(const core::env::NodeLayout& layout, std::string_view id) {
  const auto path = layout.identity_conf_path();
  std::error_code ec;
  if (path.has_parent_path()) create_dirs(path.parent_path(), ec);
  const std::string content = peer_id_line(id) + "\n";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  int err = 0;
  if (fd < 0) {
    err = errno;
  } else {
    if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
      err = errno ? errno : EIO;
    }
    if (::close(fd) != 0 && err == 0) err = errno;
  }
  if (err != 0) {
    std::fprintf(stderr, "Warning: could not write identity.conf: %s\n", std::strerror(err));
  }
}

}  // namespace

std::string generate_peer_id() {
  auto seed = core::random_array<32>();
  auto id = core::blake3_hex(core::ByteView(seed.data(), seed.size()));
  core::secure_zero(seed.data(), seed.size());
  return id;
}

std::string resolve_peer_id(const core::env::NodeLayout& layout, Config& config) {
  if (usable(config.node.peer_id)) return config.node.peer_id;

  std::string id;
  if (auto from_file = peer_id_from_identity_file(layout)) {
    id = std::move(*from_file);
    std::fprintf(stderr, "peer_id loaded from identity.conf: %s\n", id.substr(0, 16).c_str());
  } else {
    id = generate_peer_id();
    std::fprintf(stderr, "Generated new peer_id: %s\n", id.substr(0, 16).c_str());
    // An existing identity.conf that gave no usable id still holds the
    // owner's key material: it is left as it is, and the new id lives on in
    // config.conf's peer_id line.
    if (!path_exists(layout.identity_conf_path())) create_identity_file(layout, id);
  }
  config.node.peer_id = id;
  rewrite_config_peer_id(layout, id);
  return id;
}

std::string rewrite_peer_id_lines(std::string_view text, std::string_view peer_id) {
  std::string out;
  const bool final_newline = !text.empty() && text.back() == '\n';
  std::string_view rest = text;
  bool first = true;
  while (true) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The last piece after a final line feed is not a line of its own.
    if (nl == std::string_view::npos && line.empty() && final_newline) break;
    if (!first) out += '\n';
    first = false;
    auto start = line.find_first_not_of(" \t\v\f\r");
    std::string_view stripped = start == std::string_view::npos ? "" : line.substr(start);
    if (stripped.substr(0, 7) == "peer_id") {
      out += peer_id_line(peer_id);
    } else {
      out += line;
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (final_newline) out += '\n';
  return out;
}

void rewrite_config_peer_id(const core::env::NodeLayout& layout, std::string_view peer_id) {
  const auto path = layout.config_path();
  auto text = read_file(path);
  if (!text || !core::is_valid_utf8(*text)) return;
  try {
    write_file_atomic(path, rewrite_peer_id_lines(*text, peer_id), file_mode_or(path, 0644));
  } catch (const std::exception&) {
    // dropped: the id still holds for this run
  }
}

std::string load_or_create_api_token(const core::env::NodeLayout& layout) {
  const auto path = layout.api_token_path();
  if (auto text = read_file(path)) {
    std::string_view t = *text;
    auto b = t.find_first_not_of(" \t\r\n\v\f");
    auto e = t.find_last_not_of(" \t\r\n\v\f");
    std::string token;
    if (b != std::string_view::npos) token = std::string(t.substr(b, e - b + 1));
    core::secure_zero(*text);
    if (token.size() == 64 && core::is_valid_utf8(token)) return token;
    core::secure_zero(token);
  }
  auto raw = core::random_array<32>();
  std::string token = core::to_hex(core::ByteView(raw.data(), raw.size()));
  core::secure_zero(raw.data(), raw.size());
  std::error_code ec;
  create_dirs(layout.identity_dir(), ec);
  try {
    write_file_atomic(path, token, 0600);
  } catch (const std::exception&) {
    // The token still serves this run; clients reading the file are refused
    // until the daemon restarts with a writable identity directory.
  }
  logger(kTargetDaemon)->info("Generated new API token at {}", path.string());
  return token;
}

std::string derive_manifest_key(std::string_view peer_id, std::string_view context) {
  auto key = core::blake3_derive_key(context, core::as_bytes(peer_id));
  auto hex = core::to_hex(core::ByteView(key.data(), key.size()));
  core::secure_zero(key.data(), key.size());
  return hex;
}

NodeId node_id_for(std::string_view peer_id) {
  if (auto b = core::from_hex_fixed<32>(peer_id)) return *b;
  return core::blake3_hash(core::as_bytes(peer_id));
}

}  // namespace morvane::daemon
