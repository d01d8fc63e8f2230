// Manifest replication: the whole manifest database, sealed with the owner's
// session key (core/db/manifest_snapshot.h), sent to every peer of the live
// list, from which the owner's recovery can fetch it back. The snapshot
// holds manifest.db as it is on disk after a full checkpoint.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/bytes.h"
#include "daemon/maintenance/deps.h"
#include "daemon/runtime/runtime.h"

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
awaitable<ManifestFile> read_manifest_consistently(const Deps& deps);

// One replication run; logs its own failures and never throws.
awaitable<void> replicate_manifest(Deps deps);

}  // namespace morvane::daemon::maintenance
