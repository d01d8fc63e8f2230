// Where a node keeps its files, as one value built once at start-up.
//
// MORVANE_ROOT moves the whole tree: unset (or not UTF-8) means the system
// directories, empty means relative to the working directory, anything else
// is the root under which config/, identity/, data/ and logs/ live.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace morvane::core::env {

using std::filesystem::path;

class NodeLayout {
 public:
  // Reads MORVANE_ROOT once.
  static NodeLayout from_environment();
  // The layout for a value of MORVANE_ROOT (nullptr: unset).
  static NodeLayout from_root_variable(const char* value);
  // Everything under `root` (an empty root: relative paths), as if
  // MORVANE_ROOT were set to it.
  static NodeLayout under(const path& root);
  // The system directories (/etc/morvane, /var/lib/morvane, /var/log/morvane).
  static NodeLayout system();

  path config_dir() const;
  path config_path() const;
  path identity_dir() const;
  path identity_conf_path() const;
  path session_key_path() const;
  path api_token_path() const;
  path data_dir() const;
  path chunks_dir() const;
  path manifest_db_path() const;
  path quota_db_path() const;
  path inbox_dir() const;
  path logs_dir() const;
  // Where files found in the mount point, which a mount would have hidden,
  // are moved before the node's mount comes back: a folder per time.
  path set_aside_dir() const;
  // The running daemon's process id, written and locked by that daemon.
  path daemon_pid_path() const;

  // The six directories a node needs, in creation order.
  std::vector<path> node_dirs() const;

  // Where a shard, a cached encrypted chunk and a peer's manifest snapshot
  // are filed (ids are checked by the store before they name a file).
  path shard_path(std::string_view fragment_id) const;
  path local_chunk_path(std::string_view chunk_id) const;
  path manifest_snapshot_path(std::string_view peer_id) const;

  // The root given, or nothing for the system layout.
  const std::optional<path>& root() const { return root_; }

  bool operator==(const NodeLayout&) const = default;

 private:
  explicit NodeLayout(std::optional<path> root) : root_(std::move(root)) {}
  path node_path(const char* relative, const char* fallback) const;

  std::optional<path> root_;
};

}  // namespace morvane::core::env
