// When each peer last took a whole list of what to keep (a prune) and which
// list, kept in the manifest so that a restart need not send every peer its
// list again: a peer pruned within the sweep period whose list is the same
// now has nothing to drop that a new list would tell it. Writing these rows
// is bookkeeping (core/db/bookkeeping.h): no recovery needs them, and a
// copy that lacks them only prunes sooner.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/db/sqlite.h"

namespace morvane::core::last_prunes {

void create_schema(sqlite::Connection& conn);

struct LastPrune {
  int64_t at = 0;  // Unix seconds: when the list was read
  // The list's digest (list_digest); none when the list also named shards
  // no row named then (on their way to the peer).
  std::optional<std::string> digest;
};

// The digest of a keep list, its ids sorted and each once.
std::string list_digest(const std::vector<std::string>& sorted_ids);

// `holder` answered a prune whose list was read at `at`. The notes of
// prunes before `forget_before` go (no start leaves a peer be for them), so
// peers long gone leave no rows behind.
void pruned(sqlite::Connection& conn, const std::string& holder, int64_t at, const std::optional<std::string>& digest,
            int64_t forget_before);
std::map<std::string, LastPrune> all(sqlite::Connection& conn);

}  // namespace morvane::core::last_prunes
