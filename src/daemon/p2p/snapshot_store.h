// The manifest snapshots this node keeps for its peers, as they arrive in
// parts (StoreManifestPart) and as they are read back (FetchManifestPart).
//
// Per owner, beside the snapshot file itself (manifests/<owner>.bin, which a
// single StoreManifest writes and FetchManifest reads):
//   <owner>.meta             the stored snapshot's record (generation, time,
//                            size, digest); absent when a single message
//                            stored it
//   <owner>.incoming         parts received so far of the next snapshot
//   <owner>.incoming.meta    that snapshot's announced record
// An owner thus takes at most one stored and one incoming snapshot of
// kMaxManifestSnapshot bytes each, whatever it sends. The incoming snapshot
// takes the stored one's place only once every byte has arrived and its
// digest matches, by a rename: a transfer cut short leaves the stored one.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/env/env.h"
#include "core/protocol/messages.h"
#include "core/store/shard_store.h"

namespace morvane::daemon::p2p {

// Largest snapshot an owner may store here (about 400,000 files' manifest).
inline constexpr uint64_t kMaxManifestSnapshot = uint64_t{1} << 30;
// Largest part this node sends or serves, before its base64 text.
inline constexpr uint64_t kManifestPartBytes = uint64_t{4} << 20;

struct StoredSnapshot {
  uint64_t generation = 0;  // 0: stored by a single message, record unknown
  int64_t created_at = 0;
  uint64_t total_size = 0;
  std::string digest;
};

// Holds off every other change to `owner`'s snapshot files while it lives
// (the delta's assembly, snapshot_delta.h, takes it).
std::unique_lock<std::mutex> lock_owner_snapshots(std::string_view owner);

class SnapshotStore {
 public:
  SnapshotStore(core::env::Env& env, core::ShardStore store) : env_(env), store_(std::move(store)) {}

  // Takes one part; on the last one puts the snapshot in place. Returns
  // nothing on success, else the refusal's text.
  std::optional<std::string> accept_part(const core::p2p::StoreManifestPart& part);
  // The stored snapshot's part from `offset` (at most kManifestPartBytes),
  // or nothing when no snapshot is stored for the owner.
  std::optional<core::p2p::ManifestPart> read_part(std::string_view owner, uint64_t offset);
  // The stored snapshot's record, or nothing when none is stored.
  std::optional<StoredSnapshot> stored(std::string_view owner);
  // A single message replaced the snapshot: its record is no longer known.
  void forget_record(std::string_view owner);

 private:
  core::env::Env& env_;
  core::ShardStore store_;
};

}  // namespace morvane::daemon::p2p
