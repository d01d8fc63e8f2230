#include "daemon/maintenance/manifest_restore.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <system_error>
#include <vector>

#include "core/db/manifest.h"
#include "core/db/manifest_snapshot.h"
#include "core/db/shard_location.h"
#include "core/db/sqlite.h"
#include "core/bytes.h"

namespace morvane::daemon::maintenance {
namespace {

namespace fs = std::filesystem;
using core::env::Env;

fs::path with_suffix(const fs::path& p, std::string_view suffix) { return fs::path(p.string() + std::string(suffix)); }

fs::path dir_of(const fs::path& p) { return p.has_parent_path() ? p.parent_path() : fs::path("."); }

std::string system_text(const std::system_error& e) { return e.code().message(); }

void remove_quietly(Env& env, const fs::path& p) {
  try {
    env.remove(p);
  } catch (const std::system_error&) {
    // dropped: a leftover is removed by the next restore
  }
}

void remove_journals(Env& env, const fs::path& db) {
  remove_quietly(env, with_suffix(db, "-wal"));
  remove_quietly(env, with_suffix(db, "-shm"));
}

// Copies `from` into a new 0600 file `to`, synced with its directory entry.
void copy_synced(Env& env, const fs::path& from, const fs::path& to) {
  env.remove(to);
  auto in = env.open(from, core::env::OpenOptions::read());
  auto out = env.open(to, core::env::OpenOptions::create_new(0600));
  std::vector<uint8_t> buf(1 << 20);
  for (;;) {
    const size_t n = in->read(buf);
    if (n == 0) break;
    out->write_all(std::span<const uint8_t>(buf.data(), n));
  }
  out->sync();
  out->close();
  env.sync_dir(dir_of(to));
}

// Reopens the manifest file now in place and hands it over.
std::string reopen(Env& env, const fs::path& path, std::string_view key,
                   const std::function<void(std::shared_ptr<core::Manifest>)>& install) {
  try {
    install(std::make_shared<core::Manifest>(core::open_manifest(env, path, key)));
    return {};
  } catch (const std::exception& e) {
    return e.what();
  }
}

RestoreOutcome failure(int status, std::string text) {
  RestoreOutcome out;
  out.status = status;
  out.text = std::move(text);
  return out;
}

}  // namespace

fs::path restore_temp_path(const fs::path& manifest_path) {
  fs::path p = manifest_path;
  return p.replace_extension("db.restore_tmp");
}

fs::path restore_backup_path(const fs::path& manifest_path) {
  fs::path p = manifest_path;
  return p.replace_extension("db.restore_bak");
}

std::optional<ManifestInspection> inspect_restorable_manifest(Env& env, const fs::path& file,
                                                             std::optional<std::string_view> key) {
  try {
    auto conn = key ? core::open_manifest_read_only(env, file, key)
                    : core::sqlite::Connection::open(env, file, core::sqlite::kOpenReadOnly);
    auto count = conn.prepare("SELECT COUNT(*) FROM files WHERE is_dir=0");
    if (!count.step()) return std::nullopt;
    ManifestInspection out;
    out.files = static_cast<uint64_t>(std::max<int64_t>(0, count.column_int64(0)));
    // A file cut short can still answer the count from its first pages; the
    // structure check reads every page.
    auto check = conn.prepare("PRAGMA quick_check");
    const bool whole = check.step() && check.column_text(0) == "ok";
    check = core::sqlite::Statement();
    count = core::sqlite::Statement();
    if (whole) out.info = core::read_snapshot_info(conn);
    conn.close();
    if (!whole) return std::nullopt;
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool is_restorable_manifest(Env& env, const fs::path& file) {
  return inspect_restorable_manifest(env, file, std::nullopt).has_value();
}

namespace {

// Marks the upload as restored: pruning waits until the peers' snapshots are
// known to be no newer than this one, and until the peers have said which of
// its shards they hold.
bool mark_restored(Env& env, const fs::path& file, const std::optional<core::SnapshotInfo>& info,
                   std::optional<std::string_view> key) {
  try {
    core::SnapshotInfo marked = info.value_or(core::SnapshotInfo{});
    marked.restore_unsettled = true;
    if (key) {
      auto m = core::open_manifest(env, file, key);
      core::write_snapshot_info(m.connection(), marked);
      core::set_location_phase(m.connection(), core::LocationPhase::Unlocated);
      m.connection().exec("PRAGMA wal_checkpoint(TRUNCATE)");
      m.close();
      return true;
    }
    auto conn = core::sqlite::Connection::open(env, file);
    core::write_snapshot_info(conn, marked);
    core::set_location_phase(conn, core::LocationPhase::Unlocated);
    conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    conn.close();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The rest of a restore once the upload lies at restore_temp_path.
RestoreOutcome restore_written(Env& env, const fs::path& path, std::string_view key, core::Manifest& current,
                               const std::function<void(std::shared_ptr<core::Manifest>)>& install) {
  const fs::path tmp = restore_temp_path(path);
  // A plain database, or the manifest as a snapshot holds it: keyed under
  // this node's own manifest key.
  std::optional<std::string_view> keyed;
  auto inspected = inspect_restorable_manifest(env, tmp, std::nullopt);
  if (!inspected && !key.empty()) {
    keyed = key;
    inspected = inspect_restorable_manifest(env, tmp, keyed);
  }
  const bool valid = inspected && mark_restored(env, tmp, inspected->info, keyed);
  remove_journals(env, tmp);
  if (!valid) {
    remove_quietly(env, tmp);
    return failure(400, "Not a valid morvane manifest database");
  }

  // Close the old connection first: its journal goes into the file, and no
  // open connection is left on a file about to be replaced.
  try {
    current.close();
  } catch (const std::exception& e) {
    reopen(env, path, key, install);
    return failure(500, fmt::format("Swapping manifest: {}", e.what()));
  }
  const fs::path backup = restore_backup_path(path);
  try {
    // A journal the close could not empty still holds committed changes:
    // leave the old manifest alone.
    if (auto wal = env.stat(with_suffix(path, "-wal")); wal && wal->size > 0)
      throw std::system_error(std::make_error_code(std::errc::device_or_resource_busy));
    remove_journals(env, path);
    copy_synced(env, path, backup);
    env.rename(tmp, path);
    env.sync_dir(dir_of(path));
  } catch (const std::system_error& e) {
    reopen(env, path, key, install);
    return failure(500, fmt::format("Swapping manifest: {}", system_text(e)));
  }

  try {
    install(std::make_shared<core::Manifest>(core::open_manifest(env, path, key)));
  } catch (const std::exception& e) {
    // Put the old file back and serve it again.
    try {
      remove_journals(env, path);
      env.rename(backup, path);
      env.sync_dir(dir_of(path));
    } catch (const std::system_error&) {
      // dropped: the backup stays beside the manifest for the owner to recover
    }
    reopen(env, path, key, install);
    return failure(500, fmt::format("Re-opening manifest: {}", e.what()));
  }
  remove_quietly(env, backup);
  RestoreOutcome done;
  done.files = inspected->files;
  done.info = inspected->info;
  return done;
}

}  // namespace

fs::path restore_upload_path(Env& env, const fs::path& manifest_path) {
  std::array<uint8_t, 8> tag{};
  env.random_bytes(tag);
  fs::path p = manifest_path;
  return p.replace_extension("db.restore_upload-" + core::to_hex(core::ByteView(tag.data(), tag.size())));
}

RestoreOutcome restore_manifest(Env& env, const fs::path& path, std::string_view key,
                                core::Manifest& current, std::string_view body,
                                const std::function<void(std::shared_ptr<core::Manifest>)>& install) {
  if (body.empty()) return failure(400, "Empty manifest body");

  // The upload, private to the owner: it holds the file names in clear.
  const fs::path tmp = restore_temp_path(path);
  try {
    env.remove(tmp);
    remove_journals(env, tmp);
    env.write_new_file(tmp, body, 0600);
  } catch (const std::system_error& e) {
    return failure(500, fmt::format("Writing temp manifest: {}", system_text(e)));
  }
  return restore_written(env, path, key, current, install);
}

RestoreOutcome restore_manifest_file(Env& env, const fs::path& path, std::string_view key,
                                     core::Manifest& current, const fs::path& upload,
                                     const std::function<void(std::shared_ptr<core::Manifest>)>& install) {
  const fs::path tmp = restore_temp_path(path);
  try {
    env.remove(tmp);
    remove_journals(env, tmp);
    env.rename(upload, tmp);
  } catch (const std::system_error& e) {
    remove_quietly(env, upload);
    return failure(500, fmt::format("Writing temp manifest: {}", system_text(e)));
  }
  return restore_written(env, path, key, current, install);
}


}  // namespace morvane::daemon::maintenance
