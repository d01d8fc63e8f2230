#include "daemon/routes/file_routes.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "core/db/manifest.h"
#include "core/result.h"
#include "daemon/api/extract.h"
#include "daemon/api/validation.h"
#include "daemon/logging/logging.h"
#include "daemon/node/file_holds.h"
#include "daemon/maintenance/reclaim.h"
#include "daemon/p2p/requests.h"
#include "daemon/pipeline/local_usage.h"
#include "daemon/pipeline/staging.h"

namespace morvane::daemon {
namespace {

// The value of one manifest call, or the text of its failure (a manifest
// error, or the manifest not being open).
template <class F>
auto manifest_call(Databases& databases, F f)
    -> awaitable<core::Result<std::invoke_result_t<F&, core::Manifest&>>> {
  core::Result<std::invoke_result_t<F&, core::Manifest&>> out;
  try {
    out.value = co_await databases.with_manifest(std::move(f));
  } catch (const std::exception& e) {
    out.failure = e.what();
  }
  co_return out;
}

awaitable<api::Response> list_dir_route(Databases& databases, std::string dir) {
  auto job = [dir = std::move(dir)](core::Manifest& m) { return m.list_dir(dir); };
  auto entries = co_await manifest_call(databases, std::move(job));
  if (!entries) throw api::ApiFailure(500, std::move(entries.failure));
  co_return api::json_response(*entries);
}

}  // namespace

awaitable<api::Response> handle_list_files(Databases& databases, const core::api::DirQuery& query) {
  co_return co_await list_dir_route(databases, query.dir.value_or(""));
}

awaitable<api::Response> handle_files_tree(Databases& databases) {
  co_return co_await list_dir_route(databases, "");
}

namespace {

template <class Attr>
Attr attr_of(core::Manifest& m, const std::string& path) {
  Attr attr;
  static_cast<core::FileEntry&>(attr) = m.stat_file(path);
  attr.blake3_hash = m.content_hash(path);
  return attr;
}

}  // namespace

awaitable<api::Response> handle_file_attr(Databases& databases, const core::api::PathQuery& query) {
  const std::string path = api::sanitize_virtual_path(query.path);
  auto job = [path](core::Manifest& m) { return attr_of<core::api::FileAttr>(m, path); };
  auto entry = co_await manifest_call(databases, std::move(job));
  // Every failed lookup, a database error included, reads as "no such entry".
  if (!entry) throw api::ApiFailure(404, "Not found: " + path);
  co_return api::json_response(*entry);
}

namespace {

// A file's entry as attr_of reads it, from its record.
core::api::HeldFileAttr attr_of_record(const core::FileRecord& rec) {
  core::api::HeldFileAttr attr;
  attr.virtual_path = rec.virtual_path;
  attr.size = rec.real_size;
  attr.chunks_count = rec.chunks.size();
  attr.upload_date = rec.upload_date;
  attr.blake3_hash = rec.blake3_hash;
  return attr;
}

// The entry and, for a file, its version (file row and chunks). Every open
// for reading asks this, so it costs what an attribute request does: one
// read of the file row and its chunks, not the entry's lookups and then the
// record, nor where the shards are (a read through the hold finds those).
std::pair<core::api::HeldFileAttr, std::optional<core::FileRecord>> held_entry(core::Manifest& m,
                                                                                const std::string& path) {
  std::optional<core::FileRecord> rec;
  try {
    rec = m.get_file_chunks(path);
  } catch (const core::ManifestError& e) {
    if (e.kind() != core::ManifestError::Kind::NotFound) throw;
  }
  // No file there: a folder's entry, or the lookup's failure.
  if (!rec) return {attr_of<core::api::HeldFileAttr>(m, path), std::nullopt};
  auto attr = attr_of_record(*rec);
  return {std::move(attr), std::move(rec)};
}

}  // namespace

awaitable<api::Response> handle_hold_file(const routes::Deps& deps, const core::api::HoldRequest& req) {
  const std::string path = api::sanitize_virtual_path(req.virtual_path);
  auto job = [path](core::Manifest& m) { return held_entry(m, path); };
  auto got = co_await manifest_call(deps.databases, std::move(job));
  if (!got) throw api::ApiFailure(404, "Not found: " + path);
  auto& [attr, rec] = *got;
  // A version still queued lives in the inbox, not in copies a hold keeps.
  if (rec && !rec->inbox_path && deps.sync.holds) {
    const std::string id = FileHolds::new_id(deps.env);
    if (deps.sync.holds->hold(id, std::move(*rec))) attr.hold = id;
  }
  co_return api::json_response(attr);
}

namespace {

// Several holds at once, each checked before any goes. One the daemon does
// not know is passed over: spent by its read or out of time already.
api::Response release_holds(const routes::Deps& deps, const std::vector<std::string>& holds) {
  if (holds.size() > core::api::kMaxReleasedAtOnce)
    throw api::ApiFailure(400, fmt::format("at most {} holds at once", core::api::kMaxReleasedAtOnce));
  if (!std::all_of(holds.begin(), holds.end(), FileHolds::is_id))
    throw api::ApiFailure(400, "holds must each be 32 lowercase hexadecimal characters");
  const size_t released = deps.sync.holds ? deps.sync.holds->release(holds) : 0;
  return api::Response::text(fmt::format("Released {} of {}", released, holds.size()));
}

}  // namespace

awaitable<api::Response> handle_release_hold(const routes::Deps& deps, const core::api::ReleaseRequest& req) {
  if (!req.holds.empty()) {
    if (!req.hold.empty()) throw api::ApiFailure(400, "give hold or holds, not both");
    co_return release_holds(deps, req.holds);
  }
  if (!FileHolds::is_id(req.hold)) throw api::ApiFailure(400, "hold must be 32 lowercase hexadecimal characters");
  if (!deps.sync.holds || !deps.sync.holds->release(req.hold)) throw api::ApiFailure(404, "No such hold");
  co_return api::Response::text("Released");
}

awaitable<api::Response> handle_rename(const routes::Deps& deps, const core::api::RenameFileRequest& body) {
  const std::string old_path = api::sanitize_virtual_path(body.old_path);
  const std::string new_path = api::sanitize_virtual_path(body.new_path);
  api::validate_new_name(new_path);
  // The entry must stay where the mount reaches it; a missing source is
  // left for rename_file to report.
  auto job = [old_path, new_path](core::Manifest& m) -> std::optional<std::string> {
    std::optional<std::string> clash;
    try {
      clash = m.unreachable_name(new_path, !m.stat_file(old_path).is_dir, old_path);
    } catch (const core::ManifestError& e) {
      if (e.kind() != core::ManifestError::Kind::NotFound) throw;
    }
    if (!clash) m.rename_file(old_path, new_path);
    return clash;
  };
  auto renamed = co_await manifest_call(deps.databases, std::move(job));
  if (!renamed) throw api::ApiFailure(404, std::move(renamed.failure));
  if (const auto& clash = *renamed) throw api::ApiFailure(400, *clash);
  logger(kTargetApi)->info("FILE RENAME: '{}' → '{}'", old_path, new_path);
  deps.sync_notify.notify_one();
  co_return api::Response::text("Renamed " + old_path + " → " + new_path);
}

awaitable<api::Response> handle_create_dir(const routes::Deps& deps, const core::api::CreateDirRequest& body) {
  const std::string path = api::sanitize_virtual_path(body.virtual_path);
  api::validate_new_name(path);
  auto job = [path](core::Manifest& m) {
    auto clash = m.unreachable_name(path, false);
    if (!clash) m.create_dir_entry(path);
    return clash;
  };
  auto created = co_await manifest_call(deps.databases, std::move(job));
  if (!created) throw api::ApiFailure(500, std::move(created.failure));
  if (const auto& clash = *created) throw api::ApiFailure(400, *clash);
  logger(kTargetApi)->info("DIR CREATE: '{}'", path);
  deps.sync_notify.notify_one();
  co_return api::Response::text("Directory created: " + path);
}

awaitable<api::Response> handle_delete_file(const routes::Deps& deps, std::string raw_path) {
  const std::string path = api::sanitize_virtual_path(raw_path);
  auto log = logger(kTargetApi);

  log->info("FILE DELETE: '{}'", path);
  // A file still queued takes its staging file with it.
  struct Deleted {
    std::vector<std::string> fragment_ids;
    std::optional<std::string> staged;
    int64_t notes_before = 0;  // the removal's own notes come after it
  };
  auto delete_job = [path](core::Manifest& m) {
    Deleted d;
    d.staged = m.queued_inbox(path);
    d.notes_before = m.last_released_note();
    d.fragment_ids = m.delete_file(path);
    return d;
  };
  auto deleted = co_await manifest_call(deps.databases, std::move(delete_job));
  if (!deleted) {
    log->warn("FILE DELETE FAILED: '{}': {}", path, deleted.failure);
    throw api::ApiFailure(404, std::move(deleted.failure));
  }
  const std::vector<std::string>& fragment_ids = deleted->fragment_ids;
  const std::optional<std::string> staged = deleted->staged;
  if (staged) {
    auto drop = [&env = deps.env, staged] { pipeline::remove_staging_file(env, *staged); };
    co_await run_on(deps.runtime.blocking, std::move(drop));
  }
  // What no other record uses goes: the copies here before the answer, the
  // holders' after it (a chunk another file shares stays everywhere). Only
  // this removal's own: what other work left waiting is the background's,
  // or one removal would answer in the time of all of them.
  const maintenance::ReclaimDeps reclaim{deps.env,     deps.databases,        deps.store,
                                         deps.network, deps.identity.peer_id, deps.runtime,
                                         &deps.peers,  &deps.sync.replication, deps.sync.holds};
  maintenance::ReclaimCounts here;
  try {
    auto reclaiming = maintenance::reclaim_here(reclaim, deleted->notes_before);
    here = co_await std::move(reclaiming);
  } catch (const std::exception& e) {
    log->warn("FILE DELETE: '{}': copies here not yet removed: {}", path, e.what());
  }
  log->info("FILE DELETE OK: '{}' — {} copies removed here, {} shard(s) recorded", path, here.removed_here,
            fragment_ids.size());
  co_await pipeline::update_local_usage(deps.databases, deps.store, deps.runtime.blocking);
  maintenance::spawn_reclaim_at_peers(co_await asio::this_coro::executor, reclaim, deps.owner);
  deps.sync_notify.notify_one();
  co_return api::Response::json(nlohmann::ordered_json(fragment_ids));
}

}  // namespace morvane::daemon
