// Manifest replication: the whole manifest database, encrypted with the
// owner's session key, sent to every peer of the live list, from which the
// owner's recovery can fetch it back.
//
// Snapshot format: a fresh 12-byte nonce, then the AES-256-GCM ciphertext
// (tag appended) of manifest.db as it is on disk after a full checkpoint.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/bytes.h"
#include "daemon/runtime/runtime.h"

namespace morvane::daemon {
class AppState;
}

namespace morvane::daemon::maintenance {

// manifest.db's bytes as one consistent state: the checkpoint and the read run
// as one job of the manifest's executor, so no commit lands between them.
// Either the bytes or the failure's text.
struct ManifestFile {
  std::optional<core::Bytes> bytes;
  std::string failure;
  // The file's size when it is too large to travel in one frame, else 0.
  uint64_t too_large = 0;
};
awaitable<ManifestFile> read_manifest_consistently(AppState& state);

// The snapshot of `plain` under `key`: nonce, then ciphertext and tag.
core::Bytes seal_snapshot(core::ByteView plain, const core::Key& key);
// Reverses seal_snapshot; throws CryptoError when the key does not fit.
core::Bytes open_snapshot(core::ByteView snapshot, const core::Key& key);

// One replication run; logs its own failures and never throws.
awaitable<void> replicate_manifest(std::shared_ptr<AppState> state);

}  // namespace morvane::daemon::maintenance
