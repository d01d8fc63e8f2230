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
// The state lives in the manifest (it outlives a restart), in three tables:
// shard_location (one row: the phase), shard_location_peers (the peers
// heard since the restore, and those too old to answer) and shard_sightings
// (shards a heard peer listed that their row places elsewhere, kept until
// every listed peer is heard).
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
}

enum class LocationPhase : int64_t {
  None = 0,       // the manifest is the node's own: nothing to locate
  Unlocated = 1,  // back from a copy; locating has not begun
  Locating = 2,   // back from a copy; peers are being (or have been) heard
};

LocationPhase location_phase(sqlite::Connection& conn);
// Writes the phase (creating the tables); None removes the row.
void set_location_phase(sqlite::Connection& conn, LocationPhase phase);

// Unlocated -> Locating: forgets what an earlier locating heard (the copy
// may carry its maker's tables) and returns true. False in any other phase.
bool begin_locating(sqlite::Connection& conn);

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

// The listed peers still to ask: those not heard (the blind ones again).
std::vector<std::string> peers_to_locate(sqlite::Connection& conn, const std::vector<std::string>& listed);
// Once every listed peer is heard, the sightings are dropped.
void finish_locating_round(sqlite::Connection& conn, const std::vector<std::string>& listed);
// Ends the location (phase None) once every listed peer has been heard,
// none blind, and the manifest names no version that cannot be rebuilt
// (release_rule::restored_names_unrebuildable): the manifest is the node's
// own again, and the checks that hold prunes and deletes for a restored
// copy cost nothing from then on. Returns whether it ended.
bool end_location_when_done(sqlite::Connection& conn, const std::vector<std::string>& listed);

// What pruning must leave alone: every peer, or these peers.
struct LocationHold {
  bool all = false;
  std::set<std::string> peers;
};
LocationHold location_prune_hold(sqlite::Connection& conn, const std::vector<std::string>& listed);

}  // namespace morvane::core
