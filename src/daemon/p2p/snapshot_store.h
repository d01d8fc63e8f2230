// The manifest snapshots this node keeps for its peers, as they arrive in
// parts (StoreManifestPart) and as they are read back (FetchManifestPart).
//
// Per owner, beside the snapshot file itself (manifests/<owner>.bin, which a
// single StoreManifest writes and FetchManifest reads):
//   <owner>.meta             the stored snapshot's record (generation, time,
//                            size, digest); absent when a single message
//                            stored it
//   <owner>.incoming         parts received so far of the next snapshot,
//                            or the ranges of its changes (snapshot_delta.h)
//   <owner>.incoming.meta    that snapshot's announced record (for changes
//                            marked as such, and once they check out as
//                            being laid over the stored snapshot)
// An owner thus takes at most one stored and one incoming snapshot of
// kMaxManifestSnapshot bytes each, whatever it sends, and all of it counts
// in the store's snapshot figure, which the contributed space holds. A
// transfer is admitted for what it adds past the stored snapshot's size
// (the incoming one replaces it), so a full peer still takes an owner's
// next snapshot when it is no larger than the one it holds. The
// incoming snapshot takes the stored one's place only once every byte has
// arrived and its digest matches, by a rename (changes: laid over it where
// it lies, once checked, and laid again after a crash part way): a transfer
// cut short leaves the stored one.
//
// Each owner has a lock of its own, and the digest of an incoming snapshot
// is carried forward as its parts arrive, so the last part of a large
// snapshot costs one part's work and holds up nobody else's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/blake3_tree.h"
#include "core/env/env.h"
#include "core/protocol/messages.h"
#include "core/store/shard_store.h"

namespace morvane::daemon::p2p {

// Largest snapshot an owner may store here (about 400,000 files' manifest).
inline constexpr uint64_t kMaxManifestSnapshot = uint64_t{1} << 30;
// Largest part this node sends or serves, before its base64 text.
inline constexpr uint64_t kManifestPartBytes = uint64_t{4} << 20;
// The refusal of a part or of changes that arrive while another for the same
// owner is being stored.
inline constexpr std::string_view kManifestBusy = "Manifest snapshot busy: another part for this owner is being stored";

// What this process knows of an owner's stored snapshot beyond its record:
// the BLAKE3 chaining values of its pieces (core/crypto/blake3_tree.h), so
// that the digest of the next changes rehashes only the pieces they touch.
// Believed only for the file it was taken of (same inode and size, the
// record's digest), for a few changes and for a day: then the whole is read
// again, so a flaw in the stored bytes surfaces before the node says again
// that it holds the owner's digest.
struct StoredPieces {
  uint64_t inode = 0;
  uint64_t size = 0;
  std::string digest;
  std::vector<core::Blake3Cv> cvs;
  unsigned uses = 0;
  int64_t read_at = 0;  // unix seconds of the whole read they came from
};
inline constexpr unsigned kStoredPiecesUses = 32;
inline constexpr int64_t kStoredPiecesReadSecs = 86400;

struct StoredSnapshot {
  uint64_t generation = 0;  // 0: stored by a single message, record unknown
  int64_t created_at = 0;
  uint64_t total_size = 0;
  std::string digest;
};

// An incoming snapshot whose last part came longer ago than this was given
// up by its sender: a transfer retries within the replication back-off (at
// most half an hour), so a day is many retries past any live one.
inline constexpr int64_t kStaleIncomingSecs = 86400;

// What every SnapshotStore over one snapshot folder shares: a lock per owner,
// the running digest of each incoming snapshot and the pieces of each stored
// one. Kept in memory only: a restarted node hashes what has arrived once,
// at the next part, and a stored snapshot whole once, at the next changes.
class SnapshotOwners {
 public:
  // The one this process keeps for the folder of `store`.
  static std::shared_ptr<SnapshotOwners> shared(const std::filesystem::path& dir);

 private:
  friend class SnapshotStore;
  struct Owner;
  std::shared_ptr<Owner> owner(std::string_view id);
  std::mutex m_;
  std::map<std::string, std::shared_ptr<Owner>, std::less<>> owners_;
};

// What a removal of snapshot files took away.
struct SnapshotRemoval {
  uint64_t files = 0;
  uint64_t bytes = 0;
};

class SnapshotStore {
 public:
  SnapshotStore(core::env::Env& env, core::ShardStore store);
  // With owners' state of its own (a node started afresh, in tests).
  SnapshotStore(core::env::Env& env, core::ShardStore store, std::shared_ptr<SnapshotOwners> owners)
      : env_(env), store_(std::move(store)), owners_(std::move(owners)) {}

  // Takes one part; on the last one puts the snapshot in place. Returns
  // nothing on success, else the refusal's text.
  std::optional<std::string> accept_part(const core::p2p::StoreManifestPart& part);
  // Takes one message of what changed since the stored snapshot, under the
  // same lock and figures as the parts (defined in snapshot_delta.cc).
  std::optional<std::string> accept_delta(const core::p2p::StoreManifestDelta& delta);
  // The stored snapshot's part from `offset` (at most kManifestPartBytes),
  // or nothing when no snapshot is stored for the owner. An offset at or
  // past its end asks only what is held: its record, given only once the
  // stored bytes have been read back within kStoredPiecesReadSecs and still
  // have its digest (nothing when they no longer do: the owner then sends
  // the whole).
  std::optional<core::p2p::ManifestPart> read_part(std::string_view owner, uint64_t offset);
  // The stored snapshot's record, or nothing when none is stored.
  std::optional<StoredSnapshot> stored(std::string_view owner);
  // A single message replaced the snapshot: its record is no longer known.
  void forget_record(std::string_view owner);

  // The bytes of the owner's incoming snapshot so far (0 when none): what a
  // first part replaces.
  uint64_t incoming_size(std::string_view owner);
  // The owners that have any snapshot file here.
  std::vector<std::string> owners();
  // Every snapshot file of the owner (stored and incoming).
  SnapshotRemoval remove_owner(std::string_view owner);
  // Incoming snapshots whose last part is older than `before` (Unix seconds).
  SnapshotRemoval remove_stale_incoming(int64_t before);

 private:
  // Runs `write` holding the owner's lock, the incoming snapshot's running
  // digest dropped; busy when another holds it. An I/O error is the refusal.
  std::optional<std::string> rewrite_incoming(std::string_view owner,
                                              const std::function<std::optional<std::string>()>& write);
  // The stored snapshot's record; the owner's lock is held.
  std::optional<StoredSnapshot> stored_locked(std::string_view owner);
  std::optional<std::string> write_part(SnapshotOwners::Owner& o, const core::p2p::StoreManifestPart& part,
                                        const core::Bytes& data);
  // Removes a snapshot file, the figures following; its size, or nothing.
  std::optional<uint64_t> remove_counted(const std::filesystem::path& p);
  // Replaces a small file, the figures following.
  void replace_counted(const std::filesystem::path& p, std::string_view text);
  void note_change();
  // Puts a whole, checked incoming snapshot and its record in the stored
  // one's place (the owner's lock held), and moves the figures.
  void install_incoming(const std::filesystem::path& final_path, const std::filesystem::path& incoming,
                        const std::filesystem::path& incoming_meta);
  void make_dir();
  // Changes (defined in snapshot_delta.cc; the owner's lock held): checks
  // the ranges that arrived against the announced digest and lays them
  // over the stored snapshot where it lies; returns the refusal's text.
  std::optional<std::string> finish_changes(std::string_view owner, const std::string& record, uint64_t total,
                                            const std::string& digest, const std::string& base_digest);
  void apply_changes(const std::filesystem::path& final_path, const std::string& record, uint64_t total);
  // Finishes laying changes a crash or failure cut short; false when the
  // stored snapshot is still part laid.
  bool settle_changes(std::string_view owner);
  // The owner's pieces as this process last saw them (the owner's lock held).
  std::optional<StoredPieces>& pieces_of(std::string_view owner);
  // Whether the stored snapshot still has the digest of `record`, reading
  // it whole when its pieces were not read within kStoredPiecesReadSecs
  // (defined in snapshot_delta.cc; the owner's lock held).
  bool reads_back(std::string_view owner, const StoredSnapshot& record);

  core::env::Env& env_;
  core::ShardStore store_;
  std::shared_ptr<SnapshotOwners> owners_;
};

}  // namespace morvane::daemon::p2p
