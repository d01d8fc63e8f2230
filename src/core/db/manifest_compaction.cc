#include "core/db/manifest_compaction.h"

#include <cstdlib>
#include <exception>
#include <string>

#include "core/db/sqlite.h"

namespace morvane::core {
namespace {

// The page cipher answers its own pragmas with text.
uint64_t pragma(sqlite::Connection& conn, const char* sql) {
  auto q = conn.prepare(sql);
  if (!q.step()) return 0;
  try {
    return static_cast<uint64_t>(q.column_int64(0));
  } catch (const std::exception&) {
    return std::strtoull(q.column_text(0).c_str(), nullptr, 10);
  }
}

// PRAGMA auto_vacuum's answer for INCREMENTAL.
constexpr uint64_t kIncrementalVacuum = 2;

}  // namespace

ManifestSpace manifest_space(sqlite::Connection& conn) {
  return {pragma(conn, "PRAGMA page_size;"), pragma(conn, "PRAGMA page_count;"),
          pragma(conn, "PRAGMA freelist_count;")};
}

bool needs_compaction(const ManifestSpace& space, uint64_t min_free_pages) {
  return space.free_pages >= min_free_pages && space.free_pages * 4 >= space.pages;
}

ManifestSpace compact_manifest(sqlite::Connection& conn) {
  if (pragma(conn, "PRAGMA auto_vacuum;") == kIncrementalVacuum) {
    // Moves the pages in use past the new end into free slots and cuts the
    // file: only those pages, their parents and the page maps are written.
    conn.exec("PRAGMA incremental_vacuum;");
  } else {
    // A file made before the page maps: this one rebuild, which rewrites
    // every page as the compaction always did, turns them on.
    conn.exec("PRAGMA auto_vacuum = INCREMENTAL;");
    conn.exec("VACUUM;");
  }
  // The moved pages go to the main file now rather than at the next
  // checkpoint, so the file shrinks at once.
  conn.exec("PRAGMA wal_checkpoint(TRUNCATE);");
  return manifest_space(conn);
}

}  // namespace morvane::core
