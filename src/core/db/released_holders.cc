#include "core/db/released_holders.h"

#include <algorithm>
#include <set>

#include "core/db/sqlite.h"

namespace morvane::core {

namespace {

// One row per peer, with the number of the latest release that named it:
// the table stays as small as the list of peers ever used. 'local' and
// 'lost' name no peer. A row goes with its shard_rows row, whose holder is
// read before it goes; a row moves by an update of its holder
// (core/db/shard_rows.h). A record rewritten over a row of the same name
// removes the row first only when it names another holder.
constexpr std::string_view kRecord = R"(
CREATE TEMP TABLE prune_released (holder TEXT PRIMARY KEY, seq INTEGER NOT NULL) WITHOUT ROWID;
CREATE TEMP TRIGGER prune_released_on_delete BEFORE DELETE ON main.shard_rows
  BEGIN
    INSERT OR REPLACE INTO prune_released (holder, seq)
      SELECT h.address, (SELECT coalesce(max(seq), 0) + 1 FROM prune_released)
      FROM main.shard_holders sh JOIN main.holders h ON h.id = sh.holder
      WHERE sh.shard = OLD.id AND h.address NOT IN ('local', 'lost');
  END;
CREATE TEMP TRIGGER prune_released_on_move AFTER UPDATE OF holder ON main.shard_holders
  WHEN (SELECT address FROM main.holders WHERE id = OLD.holder) IS NOT (SELECT address FROM main.holders WHERE id = NEW.holder)
   AND (SELECT address FROM main.holders WHERE id = OLD.holder) NOT IN ('local', 'lost')
  BEGIN
    INSERT OR REPLACE INTO prune_released (holder, seq)
      VALUES ((SELECT address FROM main.holders WHERE id = OLD.holder),
              (SELECT coalesce(max(seq), 0) + 1 FROM prune_released));
  END;
)";

}  // namespace

bool watch_released_holders(sqlite::Connection& c) {
  sqlite::Statement q =
      c.prepare("SELECT 1 FROM temp.sqlite_master WHERE type = 'table' AND name = 'prune_released'");
  if (q.step()) return true;
  q = sqlite::Statement();
  c.exec(kRecord);
  return false;
}

ReleasedHolders released_holders_since(sqlite::Connection& c, int64_t since) {
  ReleasedHolders out;
  out.mark = since;
  sqlite::Statement q = c.prepare("SELECT holder, seq FROM temp.prune_released WHERE seq > ?1");
  q.bind(1, since);
  while (q.step()) {
    out.holders.push_back(q.column_text(0));
    out.mark = std::max(out.mark, q.column_int64(1));
  }
  return out;
}

std::vector<std::string> holders_not_recorded(sqlite::Connection& c,
                                              const std::vector<std::pair<std::string, std::string>>& sent) {
  std::vector<std::string> out;
  if (sent.empty()) return out;
  std::set<std::string> found;
  sqlite::Statement q = c.prepare("SELECT peer_id FROM shards WHERE fragment_id = ?1");
  for (const auto& [addr, fragment_id] : sent) {
    if (found.contains(addr)) continue;
    q.reset();
    q.bind(1, fragment_id);
    if (q.step() && q.column_text(0) == addr) continue;
    found.insert(addr);
    out.push_back(addr);
  }
  return out;
}

}  // namespace morvane::core
