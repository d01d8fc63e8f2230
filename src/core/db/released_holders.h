// Which peers may hold shards of this node that no row names any more: a
// record kept on the manifest's connection (a temporary table filled by
// temporary triggers) of every peer a shard row named before it was
// removed, moved to another holder or replaced by a row naming another one.
// It costs a small write per released shard, and it lets the prune tell a
// peer only when it has something to drop, instead of re-reading the whole
// manifest for every peer on every pass.
//
// The record lives with the connection: nothing of it is written to the
// database file or its snapshots. A connection opened since the last look
// (start-up, a restore) has no record yet, so anything may have changed.
// Reading it writes nothing, so it never counts as a change of the manifest
// (replication goes by the connection's count of changed rows).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace morvane::core::sqlite {
class Connection;
}

namespace morvane::core {

// Starts the record on `c` when it has none. True when it was already kept
// (what it holds covers every change since it began); false when it starts
// now (changes before this moment are unknown).
bool watch_released_holders(sqlite::Connection& c);

// The peers recorded after mark `since` (0: from the start of the record),
// each once, and the mark to pass next time.
struct ReleasedHolders {
  std::vector<std::string> holders;
  int64_t mark = 0;
};
ReleasedHolders released_holders_since(sqlite::Connection& c, int64_t since);

// Of shards sent as (peer address, fragment id), the addresses, each once,
// of those whose row does not name the peer they went to (none was written,
// or it names another holder): that peer may keep a copy no row names.
std::vector<std::string> holders_not_recorded(sqlite::Connection& c,
                                              const std::vector<std::pair<std::string, std::string>>& sent);

}  // namespace morvane::core
