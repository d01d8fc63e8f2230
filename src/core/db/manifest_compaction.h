// Giving back the manifest's free pages. A removed or replaced file leaves
// free pages behind that later rows only partly fill again; left alone the
// file grows with every change, and every snapshot carries the free pages.
// When they pass a bound (a quarter of the file, and at least a few MiB),
// the file is compacted, after which its size follows the files it names.
//
// A manifest keeps page maps (auto_vacuum = INCREMENTAL, set when the file
// is made), so a compaction moves only the pages in use past the new end
// into free slots and cuts the file (incremental_vacuum): the snapshot
// after it carries the pages moved, their parents and the maps, not the
// whole file. A file made without the maps gets them at its first
// compaction, one full rebuild (VACUUM) that rewrites every page, as every
// compaction did before; that snapshot travels whole, once.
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
// Gives the free pages back (no transaction may be open on the connection)
// and returns the space after. Throws the engine's error.
ManifestSpace compact_manifest(sqlite::Connection& conn);

}  // namespace morvane::core
