// The manifest: the node's encrypted record of every file, directory, chunk
// and shard, and of where each shard lives. One SQLCipher database
// (manifest.db), one connection per handle.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db/records.h"
#include "core/db/release_rule.h"
#include "core/db/sqlite.h"
#include "core/error.h"

namespace morvane::core {

class ManifestError : public Error {
 public:
  enum class Kind { NotFound, Sqlite, Serde };

  static ManifestError not_found(std::string virtual_path);
  static ManifestError sqlite(const sqlite::SqliteError& e);
  // A database-side failure described by the manifest itself.
  static ManifestError sqlite(std::string message);
  static ManifestError serde(std::string message);

  Kind kind() const { return kind_; }
  // The path (NotFound) or the underlying message (Sqlite, Serde).
  const std::string& payload() const { return payload_; }
  std::string debug() const override;

 private:
  ManifestError(Kind kind, std::string text, std::string payload)
      : Error(std::move(text)), kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  std::string payload_;
};

struct ChunkRecord {
  std::string chunk_id;
  uint64_t chunk_offset = 0;
  uint64_t original_size = 0;
  bool is_compressed = false;
  std::string nonce_hex;
  uint64_t ciphertext_size = 0;
  uint8_t data_shards = 0;
  uint8_t parity_shards = 0;
  bool operator==(const ChunkRecord&) const = default;
};

struct ShardRecord {
  std::string fragment_id;
  std::string chunk_id;
  uint8_t shard_index = 0;
  std::string peer_id;  // holder address host:port, "local" or "lost"
  std::optional<std::string> crypto_peer_id;
  bool operator==(const ShardRecord&) const = default;
};

// One shard row with the chunk it belongs to.
struct PlacedShard {
  ShardRecord shard;
  ChunkRecord chunk;
  bool operator==(const PlacedShard&) const = default;
};

struct FileRecord {
  std::string virtual_path;
  uint64_t real_size = 0;
  std::string blake3_hash;
  int64_t upload_date = 0;
  std::optional<std::string> inbox_path;  // filled by get_file, ignored by insert_file
  std::vector<ChunkRecord> chunks;
  std::vector<ShardRecord> shards;
  bool operator==(const FileRecord&) const = default;
};

// Holder values with a meaning of their own.
inline constexpr std::string_view kHolderLocal = "local";
inline constexpr std::string_view kHolderLost = "lost";

// A copy that no record uses any more: a cached chunk here, or a shard here
// ("local") or at a holder's address.
struct ReleasedCopy {
  int64_t id = 0;
  bool chunk = false;  // a cached chunk; else a shard
  std::string name;    // chunk id or fragment id
  std::string holder;
  std::optional<std::string> holder_peer_id;
  uint32_t attempts = 0;
  bool operator==(const ReleasedCopy&) const = default;
};

// What a prune keeps at the holders beyond the rows: the answer of the
// release rule, and the copies it keeps.
struct KeptAtHolders {
  release_rule::Answer answer;
  std::vector<std::pair<std::string, std::string>> copies;
};

// Copies waiting to be removed, and what they take.
struct PendingRemovals {
  uint64_t copies = 0;
  uint64_t bytes = 0;
  bool operator==(const PendingRemovals&) const = default;
};

class Manifest;

// Key-derivation iterations applied with the manifest's key. Part of the file
// format: a manifest opens only under the count it was made with.
inline constexpr uint32_t kManifestKdfIterations = 64000;

// The count this process applies to every keyed manifest connection:
// kManifestKdfIterations unless lowered. Only unit tests lower it, so that
// opening a manifest does not cost them a slow derivation each time; their
// manifests then never leave the test process.
uint32_t manifest_kdf_iterations();
void lower_manifest_kdf_iterations_for_tests(uint32_t iterations);

// What record_queued_upload did.
enum class QueuedRecord {
  Recorded,          // the row still named the inbox file: replaced, mark cleared
  InboxStillQueued,  // not recorded; another row names the inbox file (a rename)
  InboxUnused,       // not recorded; no row names the inbox file any more
};

// One upload of a queued file, for record_queued_uploads.
struct QueuedUpload {
  const FileRecord* record = nullptr;
  std::string inbox_path;  // the inbox file that was read
};

// What record_queued_uploads did with one upload: its outcome, or the
// engine's error that kept it out (its own changes undone).
struct QueuedUploadResult {
  QueuedRecord outcome = QueuedRecord::Recorded;
  std::exception_ptr error;
};

// Opens (creating when missing) the manifest at `file` through `env`. With a
// key the database is encrypted under it; a plain database found there is
// converted in place first. The busy time-out is a parameter for tests only.
Manifest open_manifest(env::Env& env, const std::filesystem::path& file,
                       std::optional<std::string_view> key,
                       std::chrono::milliseconds busy_timeout = sqlite::kBusyTimeout);

// Writes a consistent copy of the manifest at `file` into `dest`, a new file
// made with mode 0600: the state of one read transaction, so changes another
// process committed to the write-ahead log are included. The copy is keyed
// like the original (`key` absent: a plain database) and synced. Throws
// ManifestError when the file does not open under `key`; `dest` is then
// removed again.
void copy_manifest(env::Env& env, const std::filesystem::path& file,
                   const std::filesystem::path& dest, std::optional<std::string_view> key,
                   std::chrono::milliseconds busy_timeout = sqlite::kBusyTimeout);

// A read-only connection to an existing manifest, keyed with the manifest's
// settings when `key` is given; the first query fails for a wrong key.
sqlite::Connection open_manifest_read_only(env::Env& env, const std::filesystem::path& file,
                                           std::optional<std::string_view> key);

// A read-write connection to a copy of the manifest that is changed in place
// before it is sent (the snapshot's cut): keyed with the manifest's settings,
// with a rollback journal instead of the write-ahead log, so a commit that
// returns is in the file itself and one that fails is undone or leaves its
// journal; no log is left whose checkpoint could fail unseen at close.
sqlite::Connection open_manifest_copy(env::Env& env, const std::filesystem::path& file, std::string_view key);

// Creates missing tables and indexes and adds missing later columns.
void create_manifest_schema(sqlite::Connection& conn);

// What the recovery report needs beyond the manifest.
struct RecoveryCheck {
  // Whether a shard holder's address is on this machine (lost with it).
  std::function<bool(std::string_view holder)> on_this_machine = [](std::string_view) { return false; };
  // The file id sequence at the newest snapshot a peer acknowledged: a file
  // whose id and last rename's place (files.renamed_seq) are at or below it
  // has kept its row and path since, so that copy names it as it is (a
  // stored or replaced file always gets a new id, a rename takes the next
  // one). Nothing: no copy has reached a peer.
  std::optional<int64_t> manifest_files_upto;
  // At most this many entries in `files`, the unrecoverable first; the
  // counts still cover every file.
  std::optional<size_t> limit;
};

class Manifest {
 public:
  Manifest(Manifest&&) noexcept = default;
  Manifest& operator=(Manifest&&) noexcept = default;
  Manifest(const Manifest&) = delete;
  Manifest& operator=(const Manifest&) = delete;

  // Runs a batch of constant statements (e.g. a WAL checkpoint).
  void execute_batch(std::string_view sql);
  // Closes the connection now (checkpointing the WAL), e.g. before the file
  // is replaced; every later operation fails.
  void close();

  // ---- files, directories and the upload inbox ----

  // Records a file with its chunks and shards in one transaction, replacing
  // an earlier row of the same path (whose chunk rows go with it).
  void insert_file(const FileRecord& record);
  // The upload of a queued file: records it as insert_file does (which also
  // clears the inbox mark) only while the path's row still names
  // `inbox_path`, in one transaction, so a version queued meanwhile stands.
  QueuedRecord record_queued_upload(const FileRecord& record, std::string_view inbox_path);
  // Several uploads of queued files, each judged and recorded as
  // record_queued_upload does, in one transaction: one commit (and one sync)
  // for the lot. An engine error in one upload undoes that upload only;
  // a failed commit throws and records none.
  std::vector<QueuedUploadResult> record_queued_uploads(const std::vector<QueuedUpload>& uploads);
  // A direct upload: records it as insert_file does only while the path's
  // row is still `row` (its row_id when the upload started), in one
  // transaction, so an entry written meanwhile stands. False when not recorded.
  bool record_upload_over(const FileRecord& record, std::optional<int64_t> row);
  // The id of the path's row, file or directory; ids are never reused, so a
  // replaced row has a new one.
  std::optional<int64_t> row_id(std::string_view virtual_path);
  // Why a new entry at the path would be out of the mount's reach, if it
  // would: "Not a directory: {}" naming a stored file above it; for a file
  // that does not replace a stored file, "Is a directory: {}" when a
  // directory row holds the name or entries lie below it. `leaving` is a row
  // about to move away (a rename's source) and counts for neither.
  std::optional<std::string> unreachable_name(std::string_view virtual_path, bool file,
                                              std::string_view leaving = {});
  // The file (not directory) at the path; NotFound otherwise.
  FileRecord get_file(std::string_view virtual_path);
  // The same without its shard rows: what a version is (its file row and
  // chunks), not where its copies are (known_copies finds those).
  FileRecord get_file_chunks(std::string_view virtual_path);
  // File or directory entry; NotFound when no row has the path.
  FileEntry stat_file(std::string_view virtual_path);
  // The row's content hash: empty for a directory and a file still queued;
  // NotFound when no row has the path.
  std::string content_hash(std::string_view virtual_path);
  // Direct children of the directory ("" and "/" are the root), in the order
  // their names first occur among the path-ordered rows.
  std::vector<FileEntry> list_dir(std::string_view dir);
  std::vector<std::string> list_file_paths();
  // One share of the shards kept here, in the order they were recorded: at
  // most `rows` of those after the row `after_id` (0: from the first) up to
  // the row `up_to_id`, and the files that keep one of them whose index is
  // `min_index` or more, by path: those whose chunk `movable` takes, when
  // given (it is told the holder of every shard of the chunk, and the
  // chunk's parity count).
  struct LocalShardShare {
    std::vector<std::string> paths;
    size_t rows = 0;           // rows the share holds
    int64_t last_id = 0;       // its last row; the next share starts after it
    bool reached_end = false;  // no row after the share, up to `up_to_id`
  };
  using ChunkTest = std::function<bool(const std::vector<std::string>& holders, uint32_t parity_shards)>;
  LocalShardShare local_parity_share(int64_t after_id, size_t rows, uint32_t min_index,
                                     int64_t up_to_id = std::numeric_limits<int64_t>::max(),
                                     const ChunkTest& movable = {});
  // At most `limit` of them, those after `after` (empty: from the first).
  std::vector<std::string> list_file_paths_after(std::string_view after, size_t limit);
  // Renames one file row, or a directory row with every row below it; a
  // taken target path refuses the whole rename.
  void rename_file(std::string_view old_path, std::string_view new_path);
  // Deletes the row (and its chunk rows) and sweeps shard rows left without
  // a chunk; returns the fragment ids of the deleted file's shards.
  std::vector<std::string> delete_file(std::string_view virtual_path);
  void create_dir_entry(std::string_view virtual_path);
  void queue_inbox_file(std::string_view virtual_path, int64_t size, std::string_view inbox_path);
  // (virtual path, inbox path) of every queued file, in the order they were
  // first queued.
  std::vector<std::pair<std::string, std::string>> list_inbox_files();
  // The inbox file the path's row names while it is queued; nothing for a
  // stored file, a directory or a path without a row.
  std::optional<std::string> queued_inbox(std::string_view virtual_path);
  void clear_inbox_path(std::string_view virtual_path);

  // ---- shard placement and per-holder queries ----

  // (fragment id, holder address) of every shard held by a peer.
  std::vector<std::pair<std::string, std::string>> list_remote_shards();
  // Shard files this node keeps as its own: rows held "local", and released
  // ones still waiting to be removed.
  std::vector<std::string> list_local_fragment_ids();
  // The holder recorded for one of the owner's shards; nothing when the
  // manifest has no row of that fragment id.
  std::optional<std::string> shard_holder(std::string_view fragment_id);
  // Whether any shard row belongs to the chunk: it is one of the owner's own.
  bool has_chunk(std::string_view chunk_id);
  std::vector<std::pair<std::string, std::string>> list_remote_shards_of_file(
      std::string_view virtual_path);
  void set_shard_peer(std::string_view fragment_id, std::string_view holder);
  // A shard moved to another holder: its address (or "local") and the peer id
  // that downloads look it up by, nothing when none is known.
  void set_shard_holder(std::string_view fragment_id, std::string_view holder,
                        std::optional<std::string> holder_peer_id);
  uint64_t mark_peer_shards_lost(std::string_view holder_addr);
  // Records the shards held at `from` as held at `to` (one peer that moved);
  // the number of rows changed.
  uint64_t move_peer_shards(std::string_view from, std::string_view to);
  uint64_t count_shards_on_peer(std::string_view holder_addr);
  // The shards of files (not directories) held at the address, with their
  // chunks, in path order and shard-row order within a file.
  std::vector<PlacedShard> list_file_shards_on_peer(std::string_view holder_addr);
  // The `index`th of them (in row order, not by path), without reading the
  // others into memory; nothing past the last.
  std::optional<PlacedShard> file_shard_on_peer_at(std::string_view holder_addr, uint64_t index);
  // A shard of a file held at the address, picked by `pick` (a random
  // number) without counting or reading the peer's rows: the first row of
  // the peer from a row id chosen by `pick` on. Rows after a long run of
  // other holders' rows come up more often. Nothing when the row found
  // belongs to no file.
  std::optional<PlacedShard> file_shard_on_peer_near(std::string_view holder_addr, uint64_t pick);
  std::optional<int64_t> last_upload_on_peer(std::string_view holder_addr);
  // What removing the holder would cost: each file with a shard there, judged
  // by its weakest chunk against that chunk's own data-shard count.
  PeerRemoveImpact list_files_on_peer(std::string_view holder_addr);
  uint64_t total_file_bytes();
  // Files, directories excluded.
  uint64_t count_files();

  // ---- copies released by records replaced or removed ----

  // `acked_generation`: every listed peer holds a snapshot of at least this
  // generation; only copies released before such a snapshot was built (no
  // copy of the manifest on a peer names them any more) are given out, and
  // only those the rule of core/db/release_rule.h lets go.

  // At most `limit` released copies on this node (cached chunks, shards held
  // "local") that may go, oldest first; only those noted after the note
  // `after_note` (last_released_note).
  std::vector<ReleasedCopy> list_released_here(size_t limit, const release_rule::Outside& outside,
                                               int64_t after_note = 0);
  int64_t last_released_note();
  // At most `limit` released shards at holders that may go and are due at
  // `now`; each is put off until `lease_until`, so that a run alongside does
  // not take it.
  std::vector<ReleasedCopy> take_released_remote(int64_t now, int64_t lease_until, size_t limit,
                                                 const release_rule::Outside& outside);
  // Every copy of the shards of these chunks that the manifest knows of: the
  // rows that name them, and the copies no row names any more that are not
  // yet removed (noted, or kept for a held version). A version that went
  // from its name is found here as long as its notes stay.
  std::vector<ShardRecord> known_copies(const std::vector<std::string>& chunk_ids);
  // (fragment id, holder) of released shards at holders that may not go
  // yet (held versions' among them): a prune keeps them. Nothing, when the
  // answer is that no holder is pruned.
  KeptAtHolders list_held_released_remote(const release_rule::Outside& outside);
  // Every note still waiting, held or due: shards, and the chunks
  // `cached` says this node's cache holds (a released chunk that was never
  // cached here leaves nothing to remove).
  PendingRemovals pending_removals(const std::function<bool(std::string_view chunk_id)>& cached);
  // The copies are gone (or given up on).
  void forget_released(const std::vector<int64_t>& ids);
  void retry_released(int64_t id, uint32_t attempts, int64_t next_try);
  uint64_t count_released();

  // ---- chunks whose shards are placed again ----
  //
  // A chunk is noted, in the transaction that makes it so, when one of its
  // shard rows turns `lost` or when this node holds more of its shards than
  // the chunk's parity count (a send that failed kept the shard here): losing
  // this machine, or another holder, would then cost more than the erasure
  // coding covers. The note goes once the chunk is within the rule again, or
  // with the chunk's last row.

  // At most `limit` noted chunks due at `now`, with a file that uses each,
  // in the order they are due.
  std::vector<DueChunk> placement_due(int64_t now, size_t limit);
  // After an attempt at `now`: the chunks now within the rule lose their
  // note, the others are put off, by `first_delay` after a first attempt in
  // vain and twice as long after each further one, up to `max_delay`; how
  // many of them are still noted.
  uint64_t settle_placement(const std::vector<std::string>& chunk_ids, int64_t now, int64_t first_delay,
                            int64_t max_delay);
  // Puts the notes off until `retry_at` without judging them (no peer can
  // take their shards now).
  void defer_placement(const std::vector<std::string>& chunk_ids, int64_t retry_at);
  // Every note due at once (more peers came).
  void hasten_placement();
  uint64_t count_placement_due();
  // Files with a noted chunk that can be rebuilt (directories have none).
  uint64_t count_files_placed_again();
  // Rows held `local` among `fragment_ids` turn `lost` (their files are gone
  // from this disk); how many did.
  uint64_t mark_local_shards_lost(const std::vector<std::string>& fragment_ids);

  // ---- health ----

  // The report over every file, or over the one file at `path`.
  CheckReport build_check_report(std::optional<std::string_view> path = std::nullopt);
  // How many files (directories excluded; only `path` when given) the loss of
  // this machine would leave unrecoverable: one of their chunks has fewer
  // shards held elsewhere than its data-shard count. Rows held `local` or
  // `lost` are never elsewhere, nor are holders `on_this_machine` accepts.
  uint64_t count_files_lost_with_machine(const std::function<bool(std::string_view holder)>& on_this_machine,
                                         std::optional<std::string_view> path = std::nullopt);
  // The report as the owner needs it: a file counts as recoverable only when
  // its bytes could be read back after the loss of this machine (see
  // RecoveryCheck); each other file carries its reason, the report counts
  // them per reason, and machine_loss_files is filled in.
  // The first `limit` files (by path) that can no longer be rebuilt: a
  // chunk has fewer shards than its data count anywhere. Each with the peer
  // ids its lost shards were recorded at (empty: not recorded).
  std::vector<LostFile> files_no_longer_rebuildable(size_t limit);
  CheckReport build_recovery_report(const RecoveryCheck& check,
                                    std::optional<std::string_view> path = std::nullopt);

  // The one connection, for callers that run their own statements.
  sqlite::Connection& connection() { return conn_; }

 private:
  friend Manifest open_manifest(env::Env&, const std::filesystem::path&,
                                std::optional<std::string_view>, std::chrono::milliseconds);
  explicit Manifest(sqlite::Connection conn) : conn_(std::move(conn)) {}
  // The ids of the files count_files_lost_with_machine counts.
  std::set<int64_t> files_lost_with_machine(const std::function<bool(std::string_view holder)>& on_this_machine,
                                            std::optional<std::string_view> path);
  uint64_t count_chunks_of_path(sqlite::Statement& count, std::string_view path);
  FileRecord read_file(std::string_view path, bool with_shards);
  // insert_file's statements, inside the caller's transaction.
  void insert_file_rows(const FileRecord& record);
  // record_queued_upload's statements, inside the caller's transaction.
  QueuedRecord queued_upload_rows(const FileRecord& record, std::string_view inbox_path);

  sqlite::Connection conn_;
};

}  // namespace morvane::core
