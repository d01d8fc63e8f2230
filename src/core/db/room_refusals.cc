#include "core/db/room_refusals.h"

#include "core/db/bookkeeping.h"

namespace morvane::core::room_refusals {

void create_schema(sqlite::Connection& conn) {
  conn.exec(
      "CREATE TABLE IF NOT EXISTS room_refusals (holder TEXT PRIMARY KEY, until_at INTEGER NOT NULL, "
      "wait_secs INTEGER NOT NULL);");
}

bool is_refusal(std::string_view failure) { return failure.find("No space") != std::string_view::npos; }

void refused(sqlite::Connection& conn, const std::string& holder, int64_t now) {
  bookkeeping(conn, [&] {
    // Refused again once a wait ended: the next one is twice as long.
    conn.execute(
        "INSERT INTO room_refusals (holder, until_at, wait_secs) VALUES (?1, ?2 + ?3, ?3) "
        "ON CONFLICT (holder) DO UPDATE SET wait_secs = MIN(wait_secs * 2, ?4), "
        "until_at = ?2 + MIN(wait_secs * 2, ?4)",
        {holder, now, kFirstWaitSecs, kLongestWaitSecs});
  });
}

std::set<std::string> waiting(sqlite::Connection& conn, int64_t now) {
  auto q = conn.prepare("SELECT holder FROM room_refusals WHERE until_at > ?1");
  q.bind(1, now);
  std::set<std::string> out;
  while (q.step()) out.insert(q.column_text(0));
  return out;
}

void room_changed(sqlite::Connection& conn, const std::string& holder) {
  bookkeeping(conn, [&] { conn.execute("DELETE FROM room_refusals WHERE holder = ?1", {holder}); });
}

}  // namespace morvane::core::room_refusals
