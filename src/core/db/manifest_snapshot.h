// The manifest snapshot: what the daemon sends its peers and they store, and
// what the owner's recovery fetches back and opens. The daemon seals it
// block by block (core/db/snapshot_blocks.h); the openers here take that form
// and the single seal that earlier builds made:
//
//   offset 0   12 bytes              AES-256-GCM nonce, fresh for every seal
//   offset 12  file length + 16      ciphertext of manifest.db, then the tag
//
// under the owner's 32-byte session key (not the manifest key), with no
// associated data. The plaintext is manifest.db as it lies on disk, itself
// encrypted with the manifest key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/bytes.h"
#include "core/db/snapshot_blocks.h"

namespace morvane::core {
namespace env {
class Env;
}
namespace sqlite {
class Connection;
}

// What a snapshot adds to the file it seals: nonce and tag.
inline constexpr size_t kSnapshotOverhead = 12 + 16;

// The snapshot of `manifest_file` under `key`. Throws CryptoError
// (EncryptionFailed) when the cipher fails.
Bytes seal_manifest_snapshot(ByteView manifest_file, const Key& key);

// The manifest.db bytes a snapshot holds. Throws Error "Manifest snapshot
// too short (corrupted?)" when it cannot even hold a nonce, and CryptoError
// (DecryptionFailed) when the key does not fit or the bytes were altered.
Bytes open_manifest_snapshot(ByteView snapshot, const Key& key);

// The snapshot of the file at `source`, written to a new file `dest` (mode
// 0600, replacing any) a block at a time, so that a manifest of any size
// is sealed in bounded memory. Same bytes as seal_manifest_snapshot.
struct SealedFile {
  uint64_t size = 0;
  std::string digest;  // BLAKE3 of the snapshot's bytes, 64 hex digits
};
SealedFile seal_manifest_snapshot_file(env::Env& env, const std::filesystem::path& source,
                                       const std::filesystem::path& dest, const Key& key);

// The manifest.db bytes of the snapshot in the file `source`, written to a
// new file `dest` (mode 0600, replacing any) a block at a time. `dest` is
// removed again unless the snapshot checks out. Throws as
// open_manifest_snapshot does, and std::system_error for a file that cannot
// be read or written. Returns the map of a block-sealed snapshot
// (core/db/snapshot_blocks.h); nothing for the single seal.
std::optional<SnapshotBlockMap> open_manifest_snapshot_file(env::Env& env, const std::filesystem::path& source,
                                                            const std::filesystem::path& dest, const Key& key);

// What a snapshot says about itself, kept inside the manifest database it
// holds (table snapshot_info, one row), so that whoever opens a restored
// manifest learns how old it is.
//  - generation: counts the node's snapshots; a later one has a larger number.
//  - created_at: unix seconds when the snapshot was taken.
//  - restore_unsettled: the manifest came back from a restore and peers may
//    hold a newer one; nothing on a peer is pruned while it is set.
struct SnapshotInfo {
  uint64_t generation = 0;
  int64_t created_at = 0;
  bool restore_unsettled = false;
  bool operator==(const SnapshotInfo&) const = default;
};

// Creates the table when missing and writes the row.
void write_snapshot_info(sqlite::Connection& conn, const SnapshotInfo& info);
// The row, or nothing when the database has none (a manifest of an older
// build). Throws the engine's error on any other failure.
std::optional<SnapshotInfo> read_snapshot_info(sqlite::Connection& conn);
// Clears restore_unsettled; a database without the row is left alone.
void settle_snapshot_info(sqlite::Connection& conn);

}  // namespace morvane::core
