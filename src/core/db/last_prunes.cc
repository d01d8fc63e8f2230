/*
 * Keeps one row per holder in a table: pruned() overwrites the holder's row and all() reads the
 * rows back into a map, both relying on create_schema() having run on that database.
 */
#include "core/db/last_prunes.h"

#include "core/crypto/crypto.h"
#include "core/db/bookkeeping.h"

namespace morvane::core::last_prunes {

void create_schema(sqlite::Connection& conn) {
  conn.exec("CREATE TABLE IF NOT EXISTS last_prunes (holder TEXT PRIMARY KEY, pruned_at INTEGER NOT NULL, "
            "list_digest TEXT);");
}

std::string list_digest(const std::vector<std::string>& sorted_ids) {
  Blake3Hasher h;
  for (const auto& id : sorted_ids) {
    h.update(as_bytes(std::string_view(id)));
    // The separator keeps id boundaries in the hash: without it "ab", "c" and "a", "bc" would give
    // the same digest.
    h.update(as_bytes(std::string_view("\n")));
  }
  return h.finalize_hex();
}

void pruned(sqlite::Connection& conn, const std::string& holder, int64_t at, const std::optional<std::string>& digest,
            int64_t forget_before) {
  bookkeeping(conn, [&] {
    // Runs before the insert, so the new row stays even when `at` is below `forget_before`; a row
    // exactly at the bound stays too.
    conn.execute("DELETE FROM last_prunes WHERE pruned_at < ?1", {forget_before});
    // An absent digest overwrites a stored one with NULL, so an old digest is never paired with
    // the new time.
    conn.execute(
        "INSERT INTO last_prunes (holder, pruned_at, list_digest) VALUES (?1, ?2, ?3) "
        "ON CONFLICT (holder) DO UPDATE SET pruned_at = ?2, list_digest = ?3",
        {holder, at, digest ? sqlite::Value(*digest) : sqlite::Value(nullptr)});
  });
}

std::map<std::string, LastPrune> all(sqlite::Connection& conn) {
  auto q = conn.prepare("SELECT holder, pruned_at, list_digest FROM last_prunes");
  std::map<std::string, LastPrune> out;
  while (q.step()) {
    LastPrune p;
    p.at = q.column_int64(1);
    if (!q.column_is_null(2)) p.digest = q.column_text(2);
    out.emplace(q.column_text(0), std::move(p));
  }
  return out;
}

}  // namespace morvane::core::last_prunes
