// What the owner keeps beside its sealed snapshot (in "<sealed>.maps/") to
// seal the next one over it and to tell a peer what it lacks:
//
//   current.map                  the map of the last snapshot, brought up
//                                to each new one where it lies (only the
//                                entries of the blocks sealed anew are
//                                written); torn by a crash, it does not
//                                check out and the next snapshot is sealed
//                                afresh
//   <number>-<digest>.changes    for each snapshot built, which blocks it
//                                sealed anew over the one before (or that
//                                it was sealed afresh), and that one's
//                                digest and sizes
//
// A peer holding an earlier snapshot lacks of the last one exactly the
// blocks some snapshot since sealed anew (a block sealed anew gets a fresh
// nonce), so the records from its snapshot on tell the ranges to send,
// without a map of each snapshot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/db/snapshot_blocks.h"

namespace morvane::core::env {
class Env;
}

namespace morvane::daemon::maintenance {

// Snapshots whose holders get changes without being named in `keep`: a
// peer more than this many snapshots behind gets the whole.
inline constexpr size_t kKeptSnapshotMaps = 8;
// The records kept at most, even for a snapshot a peer holds: one held
// back longer gets the whole.
inline constexpr size_t kMaxKeptSnapshotChanges = 256;

// The last snapshot's map, when there is one that checks out.
std::optional<core::SnapshotBlockMap> last_snapshot_map(core::env::Env& env, const std::filesystem::path& sealed_path);

// Keeps `map` as the last snapshot's, with the record of what it sealed
// anew over `previous` (nothing: it was sealed afresh), and drops the
// records no peer's snapshot needs: those before both the newest few and
// the oldest of the snapshots of digests `keep`.
void keep_snapshot_map(core::env::Env& env, const std::filesystem::path& sealed_path,
                       const core::SnapshotBlockMap* previous, const core::SnapshotBlockMap& map,
                       const std::vector<std::string>& keep);

// The ranges of the last snapshot (`digest`, `size`) that a holder of the
// snapshot `base_digest` (`base_size`) lacks; nothing when the last
// snapshot is another or the records since the base are not all kept.
std::optional<std::vector<core::ByteRange>> snapshot_changes(core::env::Env& env,
                                                             const std::filesystem::path& sealed_path,
                                                             std::string_view base_digest, uint64_t base_size,
                                                             std::string_view digest, uint64_t size);

}  // namespace morvane::daemon::maintenance
