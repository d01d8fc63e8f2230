// Steps that recover (both roads) and init share: looking into a manifest
// without its key, asking before one is replaced, finding and stopping the
// daemon, handing it a manifest, rebuilding the peer list, and the network
// road's identity, key and snapshot handling.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands/unlock.h"
#include "core/bytes.h"
#include "core/db/snapshot_blocks.h"
#include "core/env/env.h"
#include "core/env/layout.h"
#include "core/keys/identity.h"
#include "core/keys/passphrase_prompt.h"

namespace morvane::cli {

using std::filesystem::path;
using core::env::NodeLayout;

// The peer id the node's daemon opens its manifest under: config.conf's,
// else identity.conf's, as the daemon settles it at start-up.
std::optional<std::string> node_peer_id(const NodeLayout& node);
// The key of the node's manifest, derived from that peer id (or `peer_id`)
// under the configured context; nothing when no peer id is known.
std::optional<std::string> node_manifest_key(const NodeLayout& node,
                                             std::optional<std::string_view> peer_id = {});

// What a manifest database shows, opened without a key or else with `key`.
struct ManifestCounts {
  bool exists = false;
  // False for a file that cannot be queried: a damaged one, or one under a
  // key that is not known here.
  bool readable = false;
  uint64_t files = 0;
  uint64_t remote_shards = 0;
  // A manifest that exists but cannot be read may hold anything.
  bool holds_data() const { return exists && (!readable || files != 0 || remote_shards != 0); }
};
ManifestCounts inspect_manifest(core::env::Env& env, const path& manifest,
                                const std::optional<std::string>& key = std::nullopt);
// Files (not directories) of a readable manifest; 0 for anything else.
uint64_t count_manifest_files(core::env::Env& env, const path& manifest,
                              const std::optional<std::string>& key = std::nullopt);

// One answer line, trimmed; nothing at end of input. A line longer than
// `max_bytes` is read whole but comes back as nothing but its first bytes,
// flagged by `too_long`.
struct Answer {
  std::optional<std::string> text;
  bool too_long = false;
};
Answer read_answer(std::istream& in, size_t max_bytes = 4096);

// Asks before the node's manifest is replaced when it holds data (or cannot
// be read); throws the translated "Cancelled." unless confirmed.
// `unattended`: the warning is printed and the replacement goes on unasked.
void confirm_manifest_replace(core::env::Env& env, const NodeLayout& node, std::ostream& out, std::istream& in,
                              bool unattended = false);

// The daemon of a node as recovery reaches it: at the API base every command
// uses, with the token of the node's api_token file.
struct LocalDaemon {
  const NodeLayout& node;
  std::string api_base;
};
// True when GET /status answers 2xx within 2 s.
bool probe_daemon(const LocalDaemon& daemon);
// The peer id the daemon answering there reports; none when none answers or
// it does not say.
std::optional<std::string> daemon_peer_id(const LocalDaemon& daemon);
// Ends the node's daemon: POST /shutdown, else a terminate signal to the
// daemon the node's pid file names; waits for it to exit and then prints
// `stopped_key`. Nothing to stop is no failure; a daemon that does not exit
// within the bound is.
void stop_daemon(const LocalDaemon& daemon, std::string_view stopped_key, std::ostream& out);
// What a restored manifest holds: its files (not folders) and when its
// snapshot was taken (unix seconds; 0 when it does not say).
struct RestoredManifest {
  uint64_t files = 0;
  int64_t snapshot_time = 0;
};
// The same read from a manifest file (without a key, else with `key`);
// nothing when it cannot be read.
std::optional<RestoredManifest> inspect_restored_manifest(core::env::Env& env, const path& manifest,
                                                          const std::optional<std::string>& key);
// Prints how many files the restored manifest names and how old its
// snapshot is at `now_unix`.
void print_restored_manifest(const RestoredManifest& restored, int64_t now_unix, std::ostream& out);

// POST /admin/restore with the manifest file's bytes, read as they are sent
// (30 s, and 1 s more for each 8 MiB). Throws on failure. Returns what the
// daemon says it restored; nothing from a daemon that does not say.
std::optional<RestoredManifest> hot_restore_manifest(const LocalDaemon& daemon, const path& manifest);

// Adds each shard holder of the node's manifest (read without a key, else
// with the node's manifest key) to its quota.db peers and lists them. Never
// fails.
void restore_peers_from_manifest(core::env::Env& env, const NodeLayout& node, std::ostream& out);
// Rewrites every `peer_id` line of the config file with the id. Never fails.
void replace_config_peer_id(core::env::Env& env, const path& config, std::string_view peer_id);

// Creates the parent directory, then replaces the file through a temporary
// file, fsync and rename, owner-only (0600).
void write_private_file(core::env::Env& env, const path& file, std::string_view data);
// Installs the node's manifest file: creates its directory, removes
// manifest.db-wal and -shm, then copies the file `manifest` in as
// manifest.db (owner-only, through a temporary file, fsync and rename); a
// failed copy is wrapped with `write_context`.
void install_manifest(core::env::Env& env, const NodeLayout& node, const path& manifest,
                      const std::string& write_context);
// Reads a file of at most `max_bytes` without following a link at its name.
std::string read_file_nofollow(const path& file, size_t max_bytes);
// Throws std::system_error unless `file` is a regular file reached without
// following a link at its name.
void check_regular_nofollow(const path& file);

// An identity to restore: its identity-string members, with the wrapped data
// key when it has one, and its verifier when an identity file gave one.
struct RestoreIdentity {
  core::IdentityFields fields;
  std::string verifier_hex;
};

// Reads an identity file by the readers' rules; `reading` and `parsing` are
// the context texts of a read and a parse failure. A missing peer_id or salt
// fails with recover_no_peer_id / recover_no_argon2_salt.
RestoreIdentity read_restore_identity(const path& file, const std::string& reading,
                                      const std::string& parsing);

// Asks for the passphrase of a restored identity (or takes MORVANE_PASSPHRASE
// when set, so that a recovery runs unattended) and opens the key its data
// and manifest snapshots are sealed under: the unwrapped data key when the
// identity holds a wrapped key, else the passphrase key itself. A wrong
// passphrase shows here when the identity has a verifier or a wrapped key.
Unlocked unlock_restored_identity(const RestoreIdentity& identity);

// identity.conf for a restored identity: the five-line form when it has no
// wrapped key; otherwise the full form keeping the wrapped key and its
// verifier (a fresh one from `derived` when there is none).
std::string restored_identity_text(const RestoreIdentity& identity, const core::Key* derived);

// An owner-only file of its own under the temporary directory, removed
// when dropped: where a fetched manifest waits, whatever its size, instead
// of in memory.
class ScratchFile {
 public:
  // Throws std::system_error when no file can be made.
  explicit ScratchFile(std::string_view stem);
  ~ScratchFile();
  ScratchFile(ScratchFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  ScratchFile& operator=(ScratchFile&&) = delete;
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  const path& file() const { return path_; }

 private:
  path path_;
};

// A snapshot fetched from a peer: the manifest it holds, and the snapshot
// itself with its map (a block-sealed one only), which the node's daemon
// seals its next snapshot over (core/db/snapshot_handover.h).
struct FetchedSnapshot {
  ScratchFile manifest;
  ScratchFile sealed;
  std::optional<core::SnapshotBlockMap> map;
};

// Prints the fetching line, fetches the snapshot from the peer (a line per
// tenth while a large one arrives) into a scratch file and opens it with the
// key into another, so a manifest of any size passes in bounded memory;
// failures carry the translated texts of each case.
FetchedSnapshot fetch_and_open_snapshot(core::env::Env& env, std::ostream& out, std::string_view peer,
                                        std::string_view peer_id, const core::Key& key);

// Leaves the fetched snapshot beside the node's manifest for its daemon, so
// that the peers holding it are sent only what changes. Never fails: without
// it they are sent the whole once.
void hand_over_fetched(core::env::Env& env, const NodeLayout& node, const FetchedSnapshot& fetched);

// Prints a progress line each time another tenth of a snapshot of at least
// 8 MiB has arrived; smaller ones come quickly and print nothing.
class SnapshotProgress {
 public:
  explicit SnapshotProgress(std::ostream& out) : out_(out) {}
  void operator()(uint64_t received, uint64_t total);

 private:
  std::ostream& out_;
  uint64_t tenths_shown_ = 0;
};

// The backup roads' directory: the greatest /tmp/morvane_backup_* name that
// is a real directory (not a link) owned by the caller and writable by no one
// else. Nothing when none qualifies.
std::optional<path> find_latest_backup_dir(const path& parent = "/tmp");

}  // namespace morvane::cli
