#include "daemon/routes/transfer_routes.h"

#include <fmt/format.h>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "core/db/manifest.h"
#include "core/db/sqlite.h"
#include "daemon/api/validation.h"
#include <boost/asio/this_coro.hpp>

#include "daemon/logging/logging.h"
#include "daemon/node/file_holds.h"
#include "daemon/maintenance/reclaim.h"
#include "daemon/pipeline/pipeline.h"
#include "daemon/pipeline/pipeline_internal.h"
#include "daemon/pipeline/transfer_paths.h"

namespace morvane::daemon {

namespace {

using api::ApiFailure;
using api::Response;

std::string short_hash(const std::string& hex) { return hex.substr(0, 16); }

// 32 lowercase hex characters from 16 random bytes, and ".inbox".
std::string inbox_file_name(core::env::Env& env) {
  uint8_t bytes[16];
  env.random_bytes(bytes);
  return core::to_hex(bytes) + ".inbox";
}

// Why the node's disk (or the user's share of it) is full, when that is
// the cause, a system error or the database's, somewhere in the chain.
std::optional<std::string> disk_full(const std::exception& e) {
  if (const auto* s = dynamic_cast<const std::system_error*>(&e);
      s && s->code().category() == std::generic_category() && (s->code().value() == ENOSPC || s->code().value() == EDQUOT))
    return s->code().message();
  if (const auto* q = dynamic_cast<const core::sqlite::SqliteError*>(&e); q && q->primary_code() == SQLITE_FULL)
    return std::string(q->what());
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    return disk_full(inner);
  } catch (...) {
  }
  return std::nullopt;
}

// The file last refused for a full disk: a writer's close and its release
// ask twice, and the log tells it once. A queued file clears it.
std::mutex refused_mu;
std::string refused_last;

// A queue request refused for a full disk is answered 507, which the mount
// hands its writer as "No space left on device".
ApiFailure refused_for_space(const std::string& vpath, const std::string& cause) {
  bool tell = false;
  {
    std::lock_guard lock(refused_mu);
    tell = refused_last != vpath;
    refused_last = vpath;
  }
  if (tell) logger(kTargetApi)->warn("FILE QUEUE FAILED: '{}': the node's disk is full ({})", vpath, cause);
  return ApiFailure(507, cause);
}

void queued_after_refusals() {
  std::lock_guard lock(refused_mu);
  refused_last.clear();
}

// No key: what the owner runs to unlock the node is named in the text.
constexpr const char* kNoKeyQueue =
    "No session key set — run 'morvane mount' or provide a passphrase before queueing";

ApiFailure locked(const pipeline::NodeLocked& e) { return ApiFailure(423, e.what()); }

bool is_content_hash(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

// The holders of what a replaced version or chunk no longer uses are asked
// to delete it after the answer (the copies here went before it).
static awaitable<void> ask_holders_to_release(const routes::Deps& deps) {
  const maintenance::ReclaimDeps reclaim{deps.env,     deps.databases,        deps.store,
                                         deps.network, deps.identity.peer_id, deps.runtime,
                                         &deps.peers,  &deps.sync.replication, deps.sync.holds};
  maintenance::spawn_reclaim_at_peers(co_await asio::this_coro::executor, reclaim, deps.owner);
}

awaitable<Response> handle_push(const routes::Deps& deps, const core::api::PushRequest& req) {
  api::validate_local_path(req.local_path);
  const std::string vpath = api::sanitize_virtual_path(req.virtual_path);
  api::validate_new_name(vpath);
  auto log = logger(kTargetApi);
  log->info("FILE UPLOAD: '{}'", vpath);
  std::string hash;
  try {
    auto upload = pipeline::push_file(deps.pipeline.get(), req.local_path, vpath);
    hash = co_await std::move(upload);
  } catch (const pipeline::PushRefused& e) {
    log->error("FILE UPLOAD FAILED: '{}': {}", vpath, e.what());
    throw ApiFailure(e.status(), e.what());
  } catch (const pipeline::NodeLocked& e) {
    log->error("FILE UPLOAD FAILED: '{}': {}", vpath, e.what());
    throw locked(e);
  } catch (const std::exception& e) {
    log->error("FILE UPLOAD FAILED: '{}': {}", vpath, e.what());
    throw api::pipeline_error_to_internal(e);
  }
  log->info("FILE UPLOAD OK: '{}' blake3={}", vpath, short_hash(hash));
  co_await ask_holders_to_release(deps);
  deps.sync_notify.notify_one();
  co_return Response::text(fmt::format("Uploaded {}", vpath));
}

awaitable<Response> handle_queue_file(const routes::Deps& deps, const core::api::PushRequest& req) {
  api::validate_local_path(req.local_path);
  const std::string vpath = api::sanitize_virtual_path(req.virtual_path);
  api::validate_new_name(vpath);
  // Judged before the transfer file moves, so a refused name touches nothing.
  std::optional<std::string> refused;
  try {
    auto judge = [&vpath](core::Manifest& m) { return m.unreachable_name(vpath, true); };
    refused = co_await deps.databases.with_manifest(std::move(judge));
  } catch (const std::exception& e) {
    throw api::manifest_error_to_internal(e);
  }
  if (refused) throw ApiFailure(400, std::move(*refused));
  // A file queued without the key could not be stored until the owner
  // unlocked the node: the writer is told now, and the file stays with it.
  if (!deps.session_keys.copy()) throw ApiFailure(423, kNoKeyQueue);
  const std::string local = req.local_path;
  const auto inbox = deps.layout.inbox_dir();
  auto& env = deps.env;
  // Held from before the file is made until its row's job has ended, so
  // that a sweep of the inbox never takes it.
  const std::string name = inbox_file_name(env);
  const auto placing = deps.pipeline.get().staging().hold(name);
  auto move_in = [&env, &local, &inbox, &name, &vpath]() -> std::pair<uint64_t, std::string> {
    try {
      auto source = pipeline::open_transfer_source(local);
      env.create_dirs(inbox, 0777);
      const auto dest = inbox / name;
      pipeline::move_transfer_source(source, dest);
      // The row recorded next is synced, so the file it names must be
      // durable first: a power cut could otherwise leave a short inbox file
      // for the next pass to upload as the owner's (and a mount's fsync
      // answers only once this has returned).
      try {
        env.open(dest, core::env::OpenOptions::read())->sync();
        env.sync_dir(inbox);
      } catch (...) {
        try {
          env.remove(dest);
        } catch (const std::exception&) {
          // left in the inbox, unreferenced
        }
        throw;
      }
      return {source.size, dest.string()};
    } catch (const std::system_error& e) {
      if (const auto cause = disk_full(e)) throw refused_for_space(vpath, *cause);
      throw api::io_error_to_internal(e);
    } catch (const std::exception& e) {
      if (const auto cause = disk_full(e)) throw refused_for_space(vpath, *cause);
      throw;
    }
  };
  const auto [size, dest] = co_await run_on(deps.runtime.blocking, std::move(move_in));
  auto unqueue = [&env, &dest] {
    try {
      env.remove(dest);
    } catch (const std::exception&) {
      // left in the inbox, unreferenced
    }
  };
  std::optional<std::string> clash, superseded;
  try {
    // Judged again with the write: an entry made meanwhile may have put the
    // name out of the mount's reach.
    auto queue = [&vpath, size, &dest](core::Manifest& m) {
      std::pair<std::optional<std::string>, std::optional<std::string>> out;
      out.first = m.unreachable_name(vpath, true);
      if (out.first) return out;
      out.second = m.queued_inbox(vpath);  // the version this one replaces
      m.queue_inbox_file(vpath, static_cast<int64_t>(size), dest);
      return out;
    };
    std::tie(clash, superseded) = co_await deps.databases.with_manifest(std::move(queue));
  } catch (const std::exception& e) {
    unqueue();
    if (const auto cause = disk_full(e)) throw refused_for_space(vpath, *cause);
    throw api::manifest_error_to_internal(e);
  }
  if (clash) {
    unqueue();
    throw ApiFailure(409, std::move(*clash));
  }
  if (superseded) {
    auto drop = [&env, &superseded] { pipeline::remove_staging_file(env, *superseded); };
    co_await run_on(deps.runtime.blocking, std::move(drop));
  }
  queued_after_refusals();
  // One line per file at DEBUG: the inbox's pass counts them at INFO.
  logger(kTargetApi)->debug("FILE QUEUED: '{}' ({} bytes) → {}", vpath, size,
                           std::filesystem::path(dest).filename().string());
  deps.sync_notify.notify_one();
  co_return Response::text(fmt::format("Queued {}", vpath));
}

awaitable<Response> handle_pull(const routes::Deps& deps, const core::api::PullQuery& query) {
  api::validate_local_path(query.dest_path);
  const std::string vpath = api::sanitize_virtual_path(query.virtual_path);
  auto log = logger(kTargetApi);
  // Reads come by the thousand (a backup run, a search): their lines are
  // for debugging; a failed one is an error.
  log->debug("FILE READ: '{}'", vpath);
  // A held version is read whatever the name holds now (or is called, after
  // a rename); an unknown hold (spent, expired, or the daemon restarted) is
  // the reader's to handle.
  std::optional<core::FileRecord> held;
  if (!query.hold.empty()) {
    if (!FileHolds::is_id(query.hold)) throw ApiFailure(400, "hold must be 32 lowercase hexadecimal characters");
    if (deps.sync.holds) held = deps.sync.holds->record(query.hold);
    if (!held) throw ApiFailure(404, "No such hold for " + vpath);
  }
  std::string hash;
  try {
    // Where a held version's shards are is found when the read needs them:
    // named by rows, or noted and kept while held.
    auto download = held ? pipeline::pull_record(deps.pipeline.get(), std::move(*held), query.dest_path)
                         : pipeline::pull_file(deps.pipeline.get(), vpath, query.dest_path);
    hash = co_await std::move(download);
    if (!query.hold.empty()) deps.sync.holds->release(query.hold);
  } catch (const pipeline::FileNotStored& e) {
    // A name moved or removed since the caller looked: its answer, not a failure here.
    log->info("FILE READ: '{}' is not stored", vpath);
    throw ApiFailure(404, e.what());
  } catch (const pipeline::NodeLocked& e) {
    log->error("FILE READ FAILED: '{}': {}", vpath, e.what());
    throw locked(e);
  } catch (const pipeline::NotRebuildable& e) {
    // Not the daemon failing: the file's holders cannot give it now.
    log->error("FILE READ FAILED: '{}': {}", vpath, e.what());
    throw ApiFailure(503, e.what());
  } catch (const std::exception& e) {
    log->error("FILE READ FAILED: '{}': {}", vpath, e.what());
    throw api::pipeline_error_to_internal(e);
  }
  log->debug("FILE READ OK: '{}' blake3={}", vpath, short_hash(hash));
  co_return Response::text(fmt::format("Downloaded to {}", query.dest_path));
}

awaitable<Response> handle_patch_chunk(const routes::Deps& deps,
                                       const core::api::PatchChunkRequest& req) {
  api::validate_local_path(req.local_path);
  const std::string vpath = api::sanitize_virtual_path(req.virtual_path);
  if (req.base_hash && !is_content_hash(*req.base_hash)) {
    throw ApiFailure(400, "base_hash must be a file's content hash: 64 lowercase hexadecimal characters");
  }
  const std::string local = req.local_path;
  auto read = [&local] {
    try {
      auto source = pipeline::open_transfer_source(local);
      core::Bytes data(source.size);
      data.resize(pipeline::detail::read_full(*source.file, data));
      // Gone whatever the patch's outcome; a failure to remove it is not reported.
      pipeline::remove_transfer_source(source);
      return data;
    } catch (const std::system_error& e) {
      throw api::io_error_to_internal(e);
    }
  };
  core::Bytes data = co_await run_on(deps.runtime.blocking, std::move(read));
  auto log = logger(kTargetApi);
  std::string hash;
  try {
    auto patch = pipeline::patch_chunk(deps.pipeline.get(), std::move(data), vpath, req.chunk_index,
                                       req.base_hash);
    hash = co_await std::move(patch);
  } catch (const pipeline::PatchConflict& e) {
    // The caller's version check doing its work (the file changed since it
    // was read), not a failure: the caller sends the whole file instead.
    log->info("patch_chunk not applied to '{}' chunk {}: {}", vpath, req.chunk_index, e.what());
    throw ApiFailure(409, e.what());
  } catch (const pipeline::PatchSliceError& e) {
    log->warn("patch_chunk failed for '{}' chunk {}: {}", vpath, req.chunk_index, e.what());
    throw ApiFailure(400, e.what());
  } catch (const pipeline::NodeLocked& e) {
    log->warn("patch_chunk failed for '{}' chunk {}: {}", vpath, req.chunk_index, e.what());
    throw locked(e);
  } catch (const std::exception& e) {
    log->warn("patch_chunk failed for '{}' chunk {}: {}", vpath, req.chunk_index, e.what());
    throw api::pipeline_error_to_internal(e);
  }
  log->info("PATCH CHUNK: '{}' chunk {} updated", vpath, req.chunk_index);
  co_await ask_holders_to_release(deps);
  deps.sync_notify.notify_one();
  // A caller that names the version it patches chains its next patch onto
  // the version this one made.
  co_return Response::text(req.base_hash ? hash : "ok");
}

}  // namespace morvane::daemon
