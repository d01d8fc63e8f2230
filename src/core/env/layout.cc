/*
 * Maps each kind of node file to its path in one of two layouts, fixed at construction: below a
 * root directory, or in the system directories when there is no root. The fixed paths go through
 * node_path(), which picks between the two names it is passed; paths for single chunks and
 * manifests build on chunks_dir(). Paths are only put together here; nothing is created or looked
 * up on disk.
 */
#include "core/env/layout.h"

#include <cstdlib>
#include <string>

#include "core/paths.h"

namespace morvane::core::env {

NodeLayout NodeLayout::from_environment() { return from_root_variable(std::getenv("MORVANE_ROOT")); }

// Null and text that is not valid UTF-8 both select the system layout. An empty string does not:
// it gives an empty root, and so relative paths.
NodeLayout NodeLayout::from_root_variable(const char* value) {
  if (value == nullptr || !is_valid_utf8(value)) return system();
  return under(path(value));
}

NodeLayout NodeLayout::under(const path& root) { return NodeLayout(root); }

NodeLayout NodeLayout::system() { return NodeLayout(std::nullopt); }

// For "config", root "/srv/n" gives "/srv/n/config", an empty root gives "config" relative to the
// working directory, and no root gives the fallback.
path NodeLayout::node_path(const char* relative, const char* fallback) const {
  if (!root_) return path(fallback);
  if (root_->empty()) return path(relative);
  return *root_ / relative;
}

path NodeLayout::config_dir() const { return node_path("config", "/etc/morvane"); }
path NodeLayout::config_path() const {
  return node_path("config/config.conf", "/etc/morvane/config.conf");
}
path NodeLayout::identity_dir() const {
  return node_path("identity", "/var/lib/morvane/identity");
}
path NodeLayout::identity_conf_path() const {
  return node_path("identity/identity.conf", "/var/lib/morvane/identity/identity.conf");
}
path NodeLayout::session_key_path() const {
  return node_path("identity/session.key", "/var/lib/morvane/identity/session.key");
}
path NodeLayout::api_token_path() const {
  return node_path("identity/api_token", "/var/lib/morvane/identity/api_token");
}
path NodeLayout::data_dir() const { return node_path("data", "/var/lib/morvane"); }
path NodeLayout::chunks_dir() const {
  return node_path("data/chunks", "/var/lib/morvane/chunks");
}
path NodeLayout::manifest_db_path() const {
  return node_path("data/manifest.db", "/var/lib/morvane/manifest.db");
}
path NodeLayout::quota_db_path() const {
  return node_path("data/quota.db", "/var/lib/morvane/quota.db");
}
path NodeLayout::inbox_dir() const { return node_path("data/inbox", "/var/lib/morvane/inbox"); }
path NodeLayout::logs_dir() const { return node_path("logs", "/var/log/morvane"); }
path NodeLayout::set_aside_dir() const { return node_path("set-aside", "/var/lib/morvane/set-aside"); }
path NodeLayout::daemon_pid_path() const {
  return node_path("data/morvane-daemon.pid", "/var/lib/morvane/morvane-daemon.pid");
}

// Not ordered parent first: in the system layout identity_dir() lies below data_dir() but comes
// before it.
std::vector<path> NodeLayout::node_dirs() const {
  return {config_dir(), identity_dir(), data_dir(), chunks_dir(), inbox_dir(), logs_dir()};
}

path NodeLayout::shard_path(std::string_view fragment_id) const {
  return chunks_dir() / id_dir_name(fragment_id) / fragment_id;
}

path NodeLayout::local_chunk_path(std::string_view chunk_id) const {
  return chunks_dir() / id_dir_name(chunk_id) / (std::string(chunk_id) + ".enc");
}

path NodeLayout::manifest_snapshot_path(std::string_view peer_id) const {
  return chunks_dir() / "manifests" / (std::string(peer_id) + ".bin");
}

}  // namespace morvane::core::env
