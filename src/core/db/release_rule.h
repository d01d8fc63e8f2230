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
//  - for a holder's shard on a node back from a copy of the manifest: the
//    restore is settled (no peer keeps a newer copy), and that manifest
//    names no version that cannot be rebuilt from what was found. Such a
//    version's older ones may still rebuild from shards the copy notes as
//    released; none of those is deleted at its holder while it is so (what
//    neither a row nor a note names was let go before the copy was taken,
//    and is pruned as usual);
//  - it is no part of a version an open reader holds (in memory:
//    daemon/node/file_holds.h). Such a hold passes over its own copies only:
//    the listings skip them, so the rest goes on.
//
// A node without peers has no copy to wait for and nothing to hold for.
// Everything lives in the manifest, so a restart keeps it (held_files,
// held_chunks, held_shards, held_removals, held_departures), except the
// readers' holds, which end with the process.
//
// Every path that lets a copy go asks `ask` below, once per listing: the
// reclaim here and at the holders, the prune's lists of what to keep, the
// removal of a file (its own copies), and through the notes of moved shards
// the rebalance.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::core {
namespace sqlite {
class Connection;
class Statement;
}  // namespace sqlite

namespace release_rule {

// The hold tables; part of the manifest's schema.
void create_schema(sqlite::Connection& conn);

// What the manifest does not know of itself, as the node sees it when it
// asks: the generation every listed peer has acknowledged, the live peer
// list, and the chunks of the versions open readers hold. A bare generation
// stands for a node with no reader and no peer to locate.
struct Outside {
  Outside(int64_t acked = 0) : acked_generation(acked) {}  // NOLINT: a generation alone is an answer's whole input
  int64_t acked_generation = 0;
  std::vector<std::string> peers;
  std::vector<std::string> reader_chunks;
};

// What keeps copies at the holders as a whole, most binding first.
enum class HolderHold {
  None,
  // Back from a copy and not settled (a peer may keep a newer one): nothing
  // is deleted or pruned at any holder.
  Restore,
  // Back from a copy whose shards are not yet located at every listed peer:
  // nothing is pruned (a shard seen at one may be the only copy of one
  // recorded at another).
  Locating,
  // Back from a copy that names a version that cannot be rebuilt from what
  // was found: a noted copy may be an older version of it, so none is
  // deleted at its holder and every prune keeps them; what neither a row nor
  // a note names is pruned as usual.
  Unrebuildable,
};

// The answer for one listing.
struct Answer {
  HolderHold holders = HolderHold::None;
  // Peers too old to say what they hold while the copy's shards are
  // located: a prune leaves them alone.
  std::set<std::string> blind_peers;
  // Peers that keep a newer copy of the manifest than the restored one.
  std::vector<std::string> newer;
  bool deletes_at_holders() const { return holders == HolderHold::None || holders == HolderHold::Locating; }
  bool prunes() const { return holders == HolderHold::None || holders == HolderHold::Unrebuildable; }
  bool keeps_noted_at_holders() const { return holders == HolderHold::Unrebuildable; }
};

// May these copies go: the one question. Forgets the removals whose copies
// may go (a new version at their name no longer holds them) and answers for
// the holders as a whole; each copy's own answer is the condition of
// `copy_may_go_sql`, bound by `bind_outside`. Inside the caller's
// transaction.
Answer ask(sqlite::Connection& conn, const Outside& outside);

// The condition, over a note of table `released` named `r`, that its copy
// may go: every peer acknowledged a later snapshot, no held version uses it,
// no reader's. Its parameters are ?101 and ?102 (bind_outside).
std::string copy_may_go_sql();
void bind_outside(sqlite::Statement& q, const Outside& outside);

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
