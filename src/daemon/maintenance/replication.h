// Manifest replication: the whole manifest database, sealed with the owner's
// session key (core/db/manifest_snapshot.h), sent to every peer of the live
// list, from which the owner's recovery can fetch it back. The snapshot
// holds manifest.db as it is on disk after a full checkpoint, less the rows
// of files still queued in this machine's inbox (no other machine can read
// them).
//
// A snapshot is built only when the manifest changed since the last one and
// some peer may take one now; each peer gets each change once, no sooner
// than the tracker's interval after its previous push, and a peer that
// failed is tried again after a growing back-off (replication_state.h). The
// sealed file waits beside the manifest between runs and travels in parts
// of at most 4 MiB, so neither side ever holds a whole snapshot in memory. A
// snapshot small enough for one message goes as one StoreManifest to a peer
// that does not know the parts.
//
// After a restore, before anything is pushed, each peer is asked which
// snapshot it holds: a newer one than the restored is never overwritten, and
// pruning stays off until every peer has answered with nothing newer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/crypto/crypto.h"
#include "core/db/manifest_snapshot.h"
#include "daemon/maintenance/deps.h"
#include "daemon/maintenance/replication_state.h"
#include "daemon/maintenance/snapshot_known.h"
#include "daemon/runtime/runtime.h"

namespace morvane::core {
class Manifest;
}

namespace morvane::daemon::maintenance {

// Whether the manifest was written since: the connection's own count of
// changed rows (every writer of the daemon goes through it), told apart
// from the count of an earlier connection (a restore installs a new one).
// Run where the manifest is used (its executor).
uint64_t manifest_change_mark(core::Manifest& m);

// The manifest as a restore has just installed it (replication_state.h).
RestoredCopy installed_copy(core::Manifest& m);

// At start-up, after a restore the daemon was down for: asks the peers which
// snapshot they hold, so that the status counts the holders of the restored
// copy (and names newer ones) from the first moment. For a manifest whose
// restore settled earlier it takes the answers the manifest recorded (and
// asks a peer not heard yet). Nothing for a manifest never restored.
awaitable<void> hear_restored_copy(Deps deps);

// Where the sealed snapshot waits between runs.
std::filesystem::path sealed_snapshot_path(const core::env::NodeLayout& layout);

// What the step that brings the plain copy up to manifest.db leaves the
// seal: the copy's block hashes when it compared the two whole, or the
// blocks the copy took when it knew where to look (`changed`); and what is
// known of the files (snapshot_known.h), brought up to date by the seal.
struct CopyStep {
  core::BlockHashes hashes;
  std::optional<std::vector<uint64_t>> changed;
  std::optional<SnapshotFilesKnown> files;
};

// Brings the plain copy `copy` up to `db` (within the manifest's job, after
// its checkpoint). With `known` from the build before and both files still
// those it watched, only the blocks written to either since are compared;
// else the two are compared whole and watched from here on.
CopyStep refresh_manifest_copy(core::env::Env& env, const std::filesystem::path& db,
                               const std::filesystem::path& copy, std::optional<SnapshotFilesKnown> known);

// Cuts the plain copy kept beside the sealed snapshot to the versions other
// machines can rebuild (when `cut`), then seals it over the last snapshot.
// Throws when the cut cannot be completed: nothing is sealed then. `step`
// (from refresh_manifest_copy) spares reading the copy, and with what is
// known of the files the sealed file, where they did not change.
core::SealedFile cut_and_seal(core::env::Env& env, const std::filesystem::path& sealed_path,
                              std::string_view manifest_key, const core::Key& key, bool cut,
                              const std::vector<std::string>& keep, CopyStep* step = nullptr);

// One replication run; logs its own failures and never throws.
awaitable<void> replicate_manifest(Deps deps);

}  // namespace morvane::daemon::maintenance
