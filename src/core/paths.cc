#include "core/paths.h"

#include <cstdlib>
#include <optional>
#include <string>

namespace morvane::core {
namespace {

std::optional<std::string> root() {
  const char* v = std::getenv("MORVANE_ROOT");
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

path node_path(const char* relative, const char* fallback) {
  auto r = root();
  if (!r) return path(fallback);
  if (r->empty()) return path(relative);
  return path(*r) / relative;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
    else return false;
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += len;
  }
  return true;
}

path config_dir() { return node_path("config", "/etc/morvane"); }
path config_path() { return node_path("config/config.conf", "/etc/morvane/config.conf"); }
path identity_dir() { return node_path("identity", "/var/lib/morvane/identity"); }
path identity_conf_path() {
  return node_path("identity/identity.conf", "/var/lib/morvane/identity/identity.conf");
}
path session_key_path() {
  return node_path("identity/session.key", "/var/lib/morvane/identity/session.key");
}
path data_dir() { return node_path("data", "/var/lib/morvane"); }
path chunks_dir() { return node_path("data/chunks", "/var/lib/morvane/chunks"); }
path manifest_db_path() { return node_path("data/manifest.db", "/var/lib/morvane/manifest.db"); }
path quota_db_path() { return node_path("data/quota.db", "/var/lib/morvane/quota.db"); }
path inbox_dir() { return node_path("data/inbox", "/var/lib/morvane/inbox"); }
path logs_dir() { return node_path("logs", "/var/log/morvane"); }

std::vector<path> node_dirs() {
  return {config_dir(), identity_dir(), data_dir(), chunks_dir(), inbox_dir(), logs_dir()};
}

std::string_view id_dir_name(std::string_view id) {
  return id.size() >= 2 ? id.substr(0, 2) : std::string_view("00");
}

path shard_path(std::string_view fragment_id) {
  return chunks_dir() / id_dir_name(fragment_id) / fragment_id;
}

path local_chunk_path(std::string_view chunk_id) {
  return chunks_dir() / id_dir_name(chunk_id) / (std::string(chunk_id) + ".enc");
}

}  // namespace morvane::core
