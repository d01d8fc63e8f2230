// The manifest snapshot: what the daemon sends its peers and they store, and
// what the owner's recovery fetches back and opens. Its bytes are fixed:
//
//   offset 0   12 bytes              AES-256-GCM nonce, fresh for every seal
//   offset 12  file length + 16      ciphertext of manifest.db, then the tag
//
// under the owner's 32-byte session key (not the manifest key), with no
// associated data. The plaintext is manifest.db as it lies on disk, itself
// encrypted with the manifest key.
#pragma once

#include "core/bytes.h"

namespace morvane::core {

// What a snapshot adds to the file it seals: nonce and tag.
inline constexpr size_t kSnapshotOverhead = 12 + 16;

// The snapshot of `manifest_file` under `key`. Throws CryptoError
// (EncryptionFailed) when the cipher fails.
Bytes seal_manifest_snapshot(ByteView manifest_file, const Key& key);

// The manifest.db bytes a snapshot holds. Throws Error "Manifest snapshot
// too short (corrupted?)" when it cannot even hold a nonce, and CryptoError
// (DecryptionFailed) when the key does not fit or the bytes were altered.
Bytes open_manifest_snapshot(ByteView snapshot, const Key& key);

}  // namespace morvane::core
