// What the owner knows, between two snapshots it builds, of the files kept
// beside the sealed snapshot, so that the next build reads only what
// changed instead of manifest.db, the plain copy and the sealed file whole.
//
// Kept in memory only: a restart, a restore, or a build that fails anywhere
// leaves nothing known, and the next build compares and reads the files
// whole once (which also finds a file torn by a crash), then knows them
// again. What it rests on:
//  - the plain copy holds manifest.db's bytes but in the blocks written to
//    either since the last copy (both watched, core/db/write_watch.h: every
//    write through the node's connections, the checkpoints into manifest.db
//    and the cut of the copy alike) and in `cut_blocks`;
//  - the sealed file is the one its map (snapshot_maps.h) describes, of
//    digest `digest`, with `pieces` its pieces, and seals the copy as it
//    stood after the cut; nothing writes it between builds.
// Each file is known by its identity: one put in its place is not.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/db/snapshot_blocks.h"
#include "core/db/write_watch.h"

namespace morvane::daemon::maintenance {

struct SnapshotFilesKnown {
  core::sqlite::FileId db, copy, sealed;
  uint64_t db_size = 0;  // of manifest.db when it was copied
  // Blocks of the copy the last cut wrote: they differ from manifest.db.
  std::vector<uint64_t> cut_blocks;
  std::string digest;  // of the sealed file
  core::SealedPieces pieces;
};

}  // namespace morvane::daemon::maintenance
