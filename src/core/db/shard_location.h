// Where a manifest that came back from a copy finds its shards.
//
// A copy is older than the node that made it: shards placed, moved or rebuilt
// since sit where it does not say, and the shards it places on the lost
// machine's own disk are gone. So a restored manifest is marked "unlocated";
// the node then turns the rows that name a local shard missing from this disk
// into `lost`, asks each listed peer for the whole list of shards it hosts
// for this node, and moves each row to where its shard really is:
//  - a row that names a peer that did not list the shard goes to another
//    heard peer that listed it, else to `lost`;
//  - a `lost` row goes to a heard peer that listed its shard.
// Only rows of chunks the manifest names are touched, and only by ids a peer
// listed, so a peer can make the node record at most what it claims to hold
// of the node's own chunks; reads check every shard anyway.
//
// Until every listed peer has been heard nothing is pruned (a shard seen at
// one peer may be the only copy of one recorded at another not heard yet);
// a peer too old to answer is never pruned while the mark lasts.
//
// Each peer is also asked which copy of the manifest it keeps: one newer
// than the restored copy (a change that reached it but not the peer the
// node came back from) names files this manifest never heard of. While a
// listed peer keeps such a copy nothing is pruned or deleted at any holder,
// and the copy is not overwritten, until the user recovers from it or
// removes the peer (gives it up). Once every peer listed so far is heard the
// manifest is "located", not forgotten: a peer listed later (added by hand,
// or one that registers itself again) is heard the same way before anything
// is sent to it, placed again or pruned. That lasts until the next restore.
//
// The state lives in the manifest (it outlives a restart), in five tables:
// shard_location (one row: the phase), shard_location_peers (the peers
// heard since the restore, and those too old to answer), shard_sightings
// (shards a heard peer listed that their row places elsewhere, kept until
// every listed peer is heard), restore_copy_mark (one row: the restored
// copy's own generation and time) and restore_held_copies (the copy each
// peer said it keeps).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::core {
namespace sqlite {
class Connection;
}

enum class LocationPhase : int64_t {
  None = 0,       // the manifest is the node's own: nothing to locate
  Unlocated = 1,  // back from a copy; locating has not begun
  Locating = 2,   // back from a copy; peers are being (or have been) heard
  Located = 3,    // back from a copy; every peer listed so far heard, later ones are heard as they come
};

LocationPhase location_phase(sqlite::Connection& conn);
// Writes the phase (creating the tables); None removes the row.
void set_location_phase(sqlite::Connection& conn, LocationPhase phase);

// Unlocated -> Locating: forgets what an earlier locating heard (the copy
// may carry its maker's tables), takes the restored copy's own record
// (core/db/manifest_snapshot.h) as the mark other copies are judged
// against, and returns true. False in any other phase.
bool begin_locating(sqlite::Connection& conn);

// A copy of the manifest as its record names it.
struct CopyMark {
  uint64_t generation = 0;  // 0: a copy of no number (stored by a single message)
  int64_t created_at = 0;
  bool operator==(const CopyMark&) const = default;
};
// What a peer said it keeps since the restore.
struct HeldCopy {
  std::optional<CopyMark> copy;  // nothing: it keeps none
  bool newer = false;            // newer than the restored copy
  bool given_up = false;         // the user goes on without it
  // Newer and not given up: it holds every prune and delete.
  bool outstanding() const { return newer && !given_up; }
};
// The restored copy's record, taken when the locating began; nothing for a
// manifest never restored (or not located yet).
std::optional<CopyMark> restored_copy_mark(sqlite::Connection& conn);
// Records the copy `addr` keeps and returns whether it is outstanding: newer
// than the restored one (a copy of no number is older than any numbered one)
// and not given up. A peer that says again what it said before keeps its
// verdict (given up stays given up). Nothing, and nothing written, before
// the locating has begun.
std::optional<bool> record_held_copy(sqlite::Connection& conn, std::string_view addr,
                                     const std::optional<CopyMark>& held);
// The copies heard since the restore, by address.
std::map<std::string, HeldCopy, std::less<>> held_copies(sqlite::Connection& conn);
// The peer `addr` was removed: the user goes on without the copy it keeps
// (it holds nothing from now on, and is overwritten like any older copy
// should the peer come back), and its shards, given up as lost, are asked
// for again if it does. Returns whether a newer copy was given up.
bool forget_removed_peer(sqlite::Connection& conn, std::string_view addr);

// Rows that name this node's own store, after the row `after_row`, at most
// `limit`; `last_row` is where the next page starts (0: none found).
struct LocalShards {
  std::vector<std::string> fragment_ids;
  int64_t last_row = 0;
};
LocalShards local_shards_after(sqlite::Connection& conn, int64_t after_row, size_t limit);
// Those of `ids` still named `local` become `lost`; returns how many.
uint64_t mark_local_lost(sqlite::Connection& conn, const std::vector<std::string>& ids);

// One peer's list, gathered page by page on the same connection (a table of
// the connection, not of the file) and then applied. Notes first which rows
// name the peer `addr` now: only those are judged by its list.
void begin_heard(sqlite::Connection& conn, std::string_view addr);
// Keeps the ids that name a shard row of a chunk the manifest holds;
// returns how many were new.
uint64_t add_heard(sqlite::Connection& conn, const std::vector<std::string>& ids);

struct HeardOutcome {
  uint64_t listed = 0;    // the peer's ids of this node's chunks
  uint64_t found = 0;     // lost rows that now name the peer
  uint64_t moved = 0;     // rows that named the peer, now another heard peer
  uint64_t gone = 0;      // rows that named the peer, now lost
};
// Applies the list gathered since begin_heard to the rows: the peer `addr`
// (peer id `peer_id`, may be empty) is heard. Throws when the gathered list
// is not the `expected` count (the connection was replaced meanwhile) or the
// manifest is not Locating: nothing is applied then.
HeardOutcome apply_heard(sqlite::Connection& conn, std::string_view addr, std::string_view peer_id,
                         uint64_t expected);
// The peer answered that it does not know the question.
void mark_blind(sqlite::Connection& conn, std::string_view addr);

// The listed peers still to ask: those not heard (the blind ones again), or
// whose copy of the manifest is not known.
std::vector<std::string> peers_to_locate(sqlite::Connection& conn, const std::vector<std::string>& listed);
// Once every listed peer is heard, the sightings are dropped.
void finish_locating_round(sqlite::Connection& conn, const std::vector<std::string>& listed);
// Ends the locating (Locating -> Located) once every listed peer has been
// heard (its shards and its copy), none blind, and the manifest names no
// version that cannot be rebuilt (release_rule::restored_names_unrebuildable):
// from then on only a peer not heard yet (one listed later) or a newer copy
// holds anything, which costs a look at two small tables. Returns whether it
// ended now.
bool end_location_when_done(sqlite::Connection& conn, const std::vector<std::string>& listed);

// What a manifest back from a copy still waits for before pruning, deleting
// at holders or placing lost shards again: every peer (`all`), or these
// peers (`peers`: they cannot say what they hold, and are not pruned). The
// one answer to "is the restore settled": `all` stays while a listed peer
// has not been heard or keeps a newer copy (`newer`, in list order).
struct LocationHold {
  bool all = false;
  std::set<std::string> peers;
  std::vector<std::string> newer;
  // Listed peers not heard yet (their shards or their copy).
  std::vector<std::string> unheard;
};
LocationHold location_prune_hold(sqlite::Connection& conn, const std::vector<std::string>& listed);

}  // namespace morvane::core
