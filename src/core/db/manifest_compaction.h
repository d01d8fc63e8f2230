// Giving back the manifest's free pages. A removed or replaced file leaves
// free pages behind that later rows only partly fill again; left alone the
// file grows with every change, and every snapshot carries the free pages.
// When they pass a bound (a quarter of the file, and at least a few MiB),
// the database is rebuilt in place (VACUUM), after which its size follows
// the files it names. A rebuild rewrites most pages, so the snapshot after
// it travels whole; the bound keeps that rare: a quarter of the store must
// have been removed or replaced since the last one.
#pragma once

#include <cstdint>

namespace morvane::core {
namespace sqlite {
class Connection;
}

struct ManifestSpace {
  uint64_t page_size = 0;
  uint64_t pages = 0;
  uint64_t free_pages = 0;
  uint64_t bytes() const { return page_size * pages; }
};

// Free pages needed at least before a rebuild (4 MiB of 4 KiB pages).
inline constexpr uint64_t kCompactMinFreePages = 1024;

ManifestSpace manifest_space(sqlite::Connection& conn);
bool needs_compaction(const ManifestSpace& space, uint64_t min_free_pages = kCompactMinFreePages);
// Rebuilds the database (no transaction may be open on the connection) and
// returns its space after. Throws the engine's error.
ManifestSpace compact_manifest(sqlite::Connection& conn);

}  // namespace morvane::core
