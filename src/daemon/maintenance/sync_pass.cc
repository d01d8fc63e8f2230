#include "daemon/maintenance/sync_pass.h"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "core/db/manifest.h"
#include "daemon/maintenance/prune.h"
#include "daemon/maintenance/rebalance.h"
#include "daemon/maintenance/repair.h"
#include "daemon/maintenance/shard_moves.h"
#include "daemon/maintenance/deps.h"
#include "daemon/pipeline/local_usage.h"
#include "daemon/pipeline/pipeline.h"
#include "daemon/pipeline/pipeline_internal.h"

namespace morvane::daemon::maintenance {

namespace {

awaitable<void> remove_inbox_file(const Deps& deps, const std::string& inbox_path) {
  auto remove = [&deps, inbox_path] {
    try {
      deps.env.remove(inbox_path);
    } catch (const std::exception&) {
      // dropped: a left-over inbox file costs space only
    }
  };
  co_await run_on(deps.runtime.blocking, std::move(remove));
}

// Queued files uploaded together and recorded in one manifest transaction.
constexpr size_t kInboxBatch = 64;
// Stored files checked side by side.
constexpr size_t kChecksAtOnce = 8;

// What follows one file's upload: its inbox file goes once its record has
// cleared the mark, then the lines and the notification.
awaitable<void> after_upload(const Deps& deps, const pipeline::QueuedUpload& file) {
  auto log = sync_log();
  const std::string& path = file.virtual_path;
  if (file.error) {
    std::optional<bool> superseded;  // with whether its inbox file is unused
    try {
      std::rethrow_exception(file.error);
    } catch (const pipeline::QueuedAgain& e) {
      superseded = e.inbox_file_unused();
    } catch (const std::exception& e) {
      log->warn("Inbox: failed to distribute '{}': {} — will retry", path, e.what());
    }
    if (!superseded) co_return;
    // The newer version keeps its row and inbox file; this one's is dropped
    // unless a renamed row still names it.
    if (*superseded) {
      auto removing = remove_inbox_file(deps, file.inbox_path);
      co_await std::move(removing);
    }
    log->info("Inbox: '{}' was queued again during its upload; the newer version stays queued",
              path);
    co_return;
  }
  // The record cleared the mark in the same transaction.
  auto removing = remove_inbox_file(deps, file.inbox_path);
  co_await std::move(removing);
  log->info("Inbox: distributed '{}'", path);
  deps.sync_notify.notify_one();
}

awaitable<void> distribute_inbox(const Deps& deps) {
  auto log = sync_log();
  std::vector<std::pair<std::string, std::string>> queued;
  try {
    auto list = [](core::Manifest& m) { return m.list_inbox_files(); };
    auto listing = deps.databases.with_manifest(std::move(list));
    queued = co_await std::move(listing);
  } catch (const std::exception& e) {
    log->warn("Inbox: failed to list pending files: {}", e.what());
    co_return;
  }
  if (queued.empty()) co_return;
  log->info("Inbox: {} file(s) pending distribution", queued.size());
  bool recorded = false;
  auto done = [&deps, &recorded](const pipeline::QueuedUpload& file) -> awaitable<void> {
    recorded = recorded || !file.error;
    auto after = after_upload(deps, file);
    co_await std::move(after);
  };
  for (size_t at = 0; at < queued.size(); at += kInboxBatch) {
    std::vector<pipeline::QueuedUpload> batch;
    for (size_t i = at; i < std::min(queued.size(), at + kInboxBatch); ++i) {
      batch.push_back({queued[i].first, queued[i].second, {}, {}});
    }
    auto pushing = pipeline::push_queued_files(deps.pipeline.get(), batch, done);
    co_await std::move(pushing);
  }
  // Once for the whole stage rather than once per file: each measure walks
  // the whole store.
  if (recorded) co_await pipeline::update_local_usage(deps.databases, deps.store, deps.runtime.blocking);
}

awaitable<void> check_all(const Deps& deps, pipeline::detail::StalledPeers& stalled) {
  auto log = sync_log();
  std::vector<std::string> paths;
  try {
    auto list = [](core::Manifest& m) { return m.list_file_paths(); };
    auto listing = deps.databases.with_manifest(std::move(list));
    paths = co_await std::move(listing);
  } catch (const std::exception& e) {
    log->error("Sync: failed to list files: {}", e.what());
    co_return;
  }
  log->info("Sync: checking {} file(s)", paths.size());
  // A few files at once: a check mostly waits (on the store, the manifest,
  // the holders), and one file after another made the pass as slow as the
  // sum of those waits over every stored file.
  auto check_one = [&](size_t i) -> awaitable<void> {
    std::string failure;
    try {
      auto checking = check_and_repair_file(deps, paths[i], stalled);
      if (auto checked = co_await std::move(checking); !checked.ok()) failure = checked.failure;
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) log->warn("Sync: error on '{}': {}", paths[i], failure);
  };
  co_await pipeline::detail::for_each_concurrent(paths.size(), kChecksAtOnce, check_one);
  co_await pipeline::update_local_usage(deps.databases, deps.store, deps.runtime.blocking);
}

}  // namespace

awaitable<void> sync_pass_stages(Deps deps) {
  auto log = sync_log();
  log->info("Sync: starting integrity + rebalance pass");
  co_await distribute_inbox(deps);
  // A peer that hung once is not waited for again in this pass.
  pipeline::detail::StalledPeers stalled(deps.runtime.clock, pipeline::detail::stall_bound(deps.network));
  co_await check_all(deps, stalled);
  co_await rebalance_shards(deps, stalled);
  co_await prune_all_peers(deps);
  log->info("Sync: pass complete");
}

OneShotReceiver request_sync_pass(Deps deps, asio::any_io_executor ex) {
  auto& runs = deps.sync_passes;
  auto job = [deps]() -> awaitable<void> {
    try {
      co_await sync_pass_stages(deps);
    } catch (const std::exception& e) {
      // Every stage handles its own failures; this is a last guard.
      sync_log()->error("Sync: pass ended early: {}", e.what());
    }
  };
  return runs.request(std::move(ex), std::move(job));
}

awaitable<void> run_sync_pass(Deps deps) {
  auto ex = co_await asio::this_coro::executor;
  OneShotReceiver done = request_sync_pass(std::move(deps), ex);
  co_await done.wait();
}

}  // namespace morvane::daemon::maintenance
