// Shared by the manifest's translation units only.
#pragma once

#include "core/db/manifest.h"

namespace morvane::core::manifest_detail {

// Runs f, reporting every engine failure as ManifestError (Sqlite).
template <class F>
auto guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const sqlite::SqliteError& e) {
    throw ManifestError::sqlite(e);
  }
}

}  // namespace morvane::core::manifest_detail
