// The snapshot a recovery fetched, handed to the node it rebuilds.
//
// A node rebuilt from a peer's copy has none of the snapshots it built
// before: sealed afresh, its next snapshot would share no block with the
// copies its peers hold, and each peer would be sent the whole again. So the
// recovery leaves the sealed snapshot it fetched, with its map, beside
// manifest.db, and the daemon's next sealing takes it as the snapshot it
// built last: a block of manifest.db that did not change keeps its sealed
// bytes, and a peer holding that copy is sent only what changed.
#pragma once

#include <filesystem>
#include <optional>

#include "core/db/snapshot_blocks.h"

namespace morvane::core {
namespace env {
class Env;
}

// Where the node's own sealed snapshot waits beside manifest.db.
std::filesystem::path sealed_snapshot_beside(const std::filesystem::path& manifest_db);

// Leaves the sealed snapshot in the file `fetched`, which `map` describes,
// for the node whose sealed snapshot lives at `sealed_path`: the file first,
// then the map, each written whole and renamed into place (owner-only).
// Throws std::system_error when either cannot be written.
void hand_over_snapshot(env::Env& env, const std::filesystem::path& sealed_path,
                        const std::filesystem::path& fetched, const SnapshotBlockMap& map);

// Removes a snapshot handed over that its manifest did not follow (a
// restore the daemon refused). Never fails.
void withdraw_handed_snapshot(env::Env& env, const std::filesystem::path& sealed_path);

// Takes a snapshot handed over: moves its file to `sealed_path` and returns
// its map. Nothing, and nothing moved, when none waits or its map does not
// read; a map without its file is dropped. A file that does not match its
// map costs nothing but a sealing afresh (the sealer checks the digest).
std::optional<SnapshotBlockMap> take_handed_snapshot(env::Env& env, const std::filesystem::path& sealed_path);

}  // namespace morvane::core
