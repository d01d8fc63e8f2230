// Whether a copy of a file's version may go: the one rule that the reclaim
// (cached chunks, local shards, holders' shards), the prune, the rebalance
// (through the notes of moved shards), the snapshot cut and a restored node
// all ask.
//
// A copy no row names any more is noted (manifest_released.cc) with the
// generation of the latest snapshot built at the time. It may go when
//  - every listed peer acknowledged a later snapshot (no copy of the
//    manifest a recovery may fetch still names it), and
//  - it is no part of a held version: a file's stored version is held from
//    the moment a row replaces it (a queued file, or a stored one whose
//    shards are not on other machines) until the row at its place is stored
//    with at least `data_shards` of each chunk's shards away from this
//    machine (or stored at all, when the held version could not be rebuilt
//    without this machine either: with too few peers, keeping it would save
//    nothing). Until then every snapshot names the held version in place of
//    its successor (cut_to_rebuildable), so no copy ever names neither.
//    When the hold ends its notes wait for the next snapshot, which names the
//    successor, to be acknowledged by every peer. A removal (of a stored
//    version, or of the successor of a held one) goes as a removal, unless
//    a new version comes to its name before its copies may go (a program
//    that saves by deleting the name and then renaming or writing a new file
//    there): that is a replacement, and the removed version is held as above.
//    So is the removal of a file renamed since the latest snapshot away from
//    a name where another file now sits (a rename over a file done as: move
//    it aside, rename the new one onto the name, delete the one aside);
//  - for a holder's shard on a node back from a copy of the manifest: that
//    manifest names no version that cannot be rebuilt from what was found.
//    Such a copy may be newer than the version a holder's shards still
//    rebuild; nothing is deleted at the holders (nor pruned) while it is so.
//
// A node without peers has no copy to wait for and nothing to hold for.
// Everything lives in the manifest, so a restart keeps it (held_files,
// held_chunks, held_shards, held_removals, held_departures).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::core {
namespace sqlite {
class Connection;
}

namespace release_rule {

// The hold tables; part of the manifest's schema.
void create_schema(sqlite::Connection& conn);

// The condition, over a note of table `released` named `r`, that its copy
// may go once every peer has acknowledged the generation bound to
// `acked_param` (e.g. "?2").
std::string releasable_sql(std::string_view acked_param);

// Around the statement that replaces the row at `path`, or puts one where
// none is (inside the caller's transaction): the stored version a snapshot
// names (or the removal not yet released there) is kept before the row goes,
// and the hold follows the new row after. It ends at once when the new
// row is already rebuildable without this machine.
std::optional<int64_t> before_replace(sqlite::Connection& conn, std::string_view path);
void after_replace(sqlite::Connection& conn, std::optional<int64_t> replaced, int64_t new_row);

// Before the file row `row` is deleted (inside the caller's transaction): the
// version the snapshots name at its name is kept as a removal not yet
// released, for a new version there to hold.
void before_remove(sqlite::Connection& conn, int64_t row);

// After the file row `row` was renamed from `old_path` to `new_path`: it
// takes the removal not yet released there, as a replacement would, and the
// name it left is remembered until the next snapshot (deleted meanwhile while
// another file sits there, it was replaced by that one).
void after_rename(sqlite::Connection& conn, int64_t row, std::string_view old_path, std::string_view new_path);

// Forgets the removals whose copies may go once every peer acknowledged
// `acked`: a new version at their name no longer holds them. Asked before
// any such copy is listed to go.
void drop_released_removals(sqlite::Connection& conn, int64_t acked);

// Ends the holds whose successor became rebuildable elsewhere; every hold
// and removal when `no_peers`. Returns how many holds are left.
uint64_t settle_holds(sqlite::Connection& conn, bool no_peers);

// In a copy of the manifest about to be sent: each held version in place of
// its successor, queued files without one left out, no hold or removal, and
// none of the notes the cut itself writes. Returns the files whose held version it names.
uint64_t cut_to_rebuildable(sqlite::Connection& conn);

// A manifest back from a copy that names a stored version some chunk of
// which has fewer than its data-shard count of shards found.
bool restored_names_unrebuildable(sqlite::Connection& conn);

}  // namespace release_rule
}  // namespace morvane::core
