// Shared by the manifest's translation units only.
#pragma once

#include <string_view>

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

// The statements of the health report and of the machine-loss count. A
// single file has its own set, whose path test is a plain equality the path
// index serves: a "?1 IS NULL OR virtual_path = ?1" filter makes the engine
// walk every file for one. The one-file set binds the path as ?1.
struct CheckStatements {
  std::string_view chunks;        // one row per chunk: path, size, data shards, shards not lost
  std::string_view bare;          // files without chunks: path, size
  std::string_view machine_loss;  // one row per chunk and holder elsewhere
  std::string_view ids;           // every file: path, id, whether still queued
};
const CheckStatements& check_statements(bool one_file);

// The shard rows, their holders and the view `shards` over them; a
// manifest of the earlier layout (one `shards` table) is converted.
void create_shard_schema(sqlite::Connection& conn);

// The notes of released copies, their triggers and the indexes the per-file
// statements need; added to a manifest of any earlier version.
void create_release_schema(sqlite::Connection& conn);

// The notes of chunks whose shards are placed again and their triggers.
void create_placement_schema(sqlite::Connection& conn);

}  // namespace morvane::core::manifest_detail
