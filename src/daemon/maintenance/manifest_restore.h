// Replacing the running node's manifest with an uploaded database.
//
// The swap never leaves manifest.db unopenable, whatever step a crash or a
// failure hits: the old connection is closed (its journal checkpointed into
// the file) before anything is replaced, a copy of the old file is kept until
// the new one has opened with the node's key, and the new file takes the old
// one's name in one rename. A failed open puts the old file back.
#pragma once

#include <filesystem>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/db/manifest_snapshot.h"
#include "core/env/env.h"

namespace morvane::core {
class Manifest;
}

namespace morvane::daemon::maintenance {

// The answer of a restore: 200 with an empty text, or a status and its text.
struct RestoreOutcome {
  int status = 200;
  std::string text;
  // On success: the files (not folders) the restored manifest names, and what
  // its snapshot said about itself (nothing from an older build's snapshot).
  uint64_t files = 0;
  std::optional<core::SnapshotInfo> info;
  bool ok() const { return status == 200; }
};

// Where the restore keeps its files beside the manifest.
std::filesystem::path restore_temp_path(const std::filesystem::path& manifest_path);
std::filesystem::path restore_backup_path(const std::filesystem::path& manifest_path);
// A fresh name beside the manifest for one upload as it arrives (several may
// arrive at once; each is moved to the temporary name when its swap runs).
std::filesystem::path restore_upload_path(core::env::Env& env, const std::filesystem::path& manifest_path);

// Whether the file is a plain (unkeyed) database with a well-formed `files`
// table that has an is_dir column.
bool is_restorable_manifest(core::env::Env& env, const std::filesystem::path& file);
struct ManifestInspection {
  uint64_t files = 0;
  std::optional<core::SnapshotInfo> info;
};
// The same check, with what the file holds; nothing when it fails.
// With a key: the same check of a manifest keyed under it.
std::optional<ManifestInspection> inspect_restorable_manifest(core::env::Env& env, const std::filesystem::path& file,
                                                             std::optional<std::string_view> key = std::nullopt);

// Checks `body` and swaps it in (marked as restored: see SnapshotInfo) for the manifest at `manifest_path`, whose
// open connection is `current`. Runs where nothing else uses the manifest
// meanwhile (the manifest's executor). `install` receives the connection
// that serves from now on: the new one, or the old file reopened after a
// failure that had already closed it.
RestoreOutcome restore_manifest(core::env::Env& env, const std::filesystem::path& manifest_path,
                                std::string_view key, core::Manifest& current, std::string_view body,
                                const std::function<void(std::shared_ptr<core::Manifest>)>& install);
// The same with the upload already in the file `upload` (beside the
// manifest), which is moved away or removed whatever the outcome.
RestoreOutcome restore_manifest_file(core::env::Env& env, const std::filesystem::path& manifest_path,
                                     std::string_view key, core::Manifest& current,
                                     const std::filesystem::path& upload,
                                     const std::function<void(std::shared_ptr<core::Manifest>)>& install);

}  // namespace morvane::daemon::maintenance
