#include "core/db/bookkeeping.h"

#include <sqlcipher/sqlite3.h>

namespace morvane::core {
namespace {

// Kept with the connection itself, so that every holder of it (the daemon's
// manifest, a test's) counts the same way, and it goes with the connection.
constexpr const char* kKey = "morvane.bookkeeping";

struct Books {
  uint64_t rows = 0;  // changed inside bookkeeping scopes
  int depth = 0;
  uint64_t started_at = 0;  // the connection's count when the outer scope began
};

uint64_t total(sqlite::Connection& conn) { return static_cast<uint64_t>(sqlite3_total_changes64(conn.raw())); }

Books* books(sqlite::Connection& conn, bool create) {
  auto* b = static_cast<Books*>(sqlite3_get_clientdata(conn.raw(), kKey));
  if (b != nullptr || !create) return b;
  b = new Books();
  if (sqlite3_set_clientdata(conn.raw(), kKey, b, [](void* p) { delete static_cast<Books*>(p); }) != SQLITE_OK) {
    delete b;
    return nullptr;  // not kept: the writes then count as changes, the safe side
  }
  return b;
}

}  // namespace

uint64_t content_changes(sqlite::Connection& conn) {
  const uint64_t all = total(conn);
  const Books* b = books(conn, false);
  if (b == nullptr) return all;
  uint64_t kept = b->rows;
  if (b->depth > 0) kept += all - b->started_at;
  return all - kept;
}

namespace bookkeeping_detail {

void begin(sqlite::Connection& conn) {
  Books* b = books(conn, true);
  if (b == nullptr) return;
  if (b->depth++ == 0) b->started_at = total(conn);
}

void end(sqlite::Connection& conn) {
  Books* b = books(conn, false);
  if (b == nullptr || b->depth == 0) return;
  if (--b->depth == 0) b->rows += total(conn) - b->started_at;
}

}  // namespace bookkeeping_detail
}  // namespace morvane::core
