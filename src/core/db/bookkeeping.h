// Writes to the manifest that no recovery needs: when a released copy is
// asked for again, when a chunk waiting to be placed again is tried next,
// notes already acted on. A copy of the manifest that lacks them only asks
// or tries sooner than needed, so they do not count as a change: a node
// that only keeps its books builds and sends no snapshot for it (the pages
// they wrote travel with the next real change).
//
// Notes written (a copy released) are never bookkeeping: they wait for a
// snapshot built after them, which only a counted change brings.
#pragma once

#include <cstdint>

#include "core/db/sqlite.h"

namespace morvane::core {

// Rows the connection changed since it was opened, less those changed inside
// bookkeeping(): the manifest's contents changed when this did.
uint64_t content_changes(sqlite::Connection& conn);

namespace bookkeeping_detail {
void begin(sqlite::Connection& conn);
void end(sqlite::Connection& conn);
}  // namespace bookkeeping_detail

// Runs f() and counts every row it changes as bookkeeping (nested calls count
// once, whatever f throws).
template <class F>
decltype(auto) bookkeeping(sqlite::Connection& conn, F&& f) {
  struct Scope {
    sqlite::Connection& c;
    explicit Scope(sqlite::Connection& conn) : c(conn) { bookkeeping_detail::begin(c); }
    ~Scope() { bookkeeping_detail::end(c); }
  } scope(conn);
  return f();
}

}  // namespace morvane::core
