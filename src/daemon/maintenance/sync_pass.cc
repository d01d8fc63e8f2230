#include "daemon/maintenance/sync_pass.h"

#include <algorithm>
#include <set>
#include <span>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/db/manifest.h"
#include "core/error.h"
#include "daemon/logging/logging.h"
#include "daemon/maintenance/check_batch.h"
#include "daemon/maintenance/placement_again.h"
#include "daemon/maintenance/prune.h"
#include "daemon/maintenance/rebalance.h"
#include "daemon/maintenance/repair.h"
#include "daemon/maintenance/shard_moves.h"
#include "daemon/maintenance/deps.h"
#include "daemon/maintenance/store_sweep.h"
#include "daemon/pipeline/local_usage.h"
#include "daemon/pipeline/pipeline.h"
#include "daemon/pipeline/pipeline_internal.h"

namespace morvane::daemon::maintenance {

namespace {

// Whether the file's inbox copy goes once its batch is recorded: it was
// recorded, or a newer version was queued meanwhile under another inbox file.
bool inbox_file_goes(const pipeline::QueuedUpload& file) {
  if (!file.error) return true;
  try {
    std::rethrow_exception(file.error);
  } catch (const pipeline::QueuedAgain& e) {
    return e.inbox_file_unused();
  } catch (const std::exception&) {
    return false;
  }
}

bool is_queued_again(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const pipeline::QueuedAgain&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Removes the inbox files of a recorded batch that are no longer named, in
// one job on the blocking pool.
awaitable<void> remove_inbox_files(const Deps& deps, std::span<const pipeline::QueuedUpload> batch) {
  std::vector<std::string> going;
  for (const auto& file : batch) {
    if (inbox_file_goes(file)) going.push_back(file.inbox_path);
  }
  if (going.empty()) co_return;
  auto remove = [&deps, going = std::move(going)] {
    for (const auto& inbox_path : going) {
      try {
        deps.env.remove(inbox_path);
      } catch (const std::exception&) {
        // dropped: a left-over inbox file costs space only
      }
    }
  };
  co_await run_on(deps.runtime.blocking, std::move(remove));
}

// Stored files checked side by side.
constexpr size_t kChecksAtOnce = 16;
// Stored files whose records are read together.
constexpr size_t kRecordsAtOnce = 64;

// Why a queued file was not stored, as the owner needs it: the step that
// failed and, beneath it, the cause (a full disk is named only there).
std::string failure_reason(const std::exception& e) {
  const auto chain = core::error_chain(e);
  if (chain.size() < 2 || chain.back() == chain.front()) return e.what();
  return chain.front() + ": " + chain.back();
}

// What follows one file's upload, once the inbox files of its batch that
// are no longer named have gone (a recorded file's record cleared the mark
// in the same transaction; a version queued again keeps its own): the lines
// and the notification.
// `superseded`: the file's row no longer names the inbox file the pass
// listed (a newer version queued, or the file removed, before its upload
// read it): a routine race, not a failure. A failure's reason goes to
// `blocked`.
void after_upload(const Deps& deps, const pipeline::QueuedUpload& file, bool superseded,
                  std::optional<std::string>& blocked) {
  auto log = sync_log();
  const std::string& path = file.virtual_path;
  if (file.error) {
    try {
      std::rethrow_exception(file.error);
    } catch (const pipeline::QueuedAgain&) {
      log->info("Inbox: '{}' was queued again during its upload; the newer version stays queued",
                path);
    } catch (const std::exception& e) {
      if (superseded) {
        log->info("Inbox: '{}' was queued again or removed before its upload; the entry as it stands is kept",
                  path);
      } else {
        blocked = failure_reason(e);
        log->warn("Inbox: failed to distribute '{}': {} — will retry", path, *blocked);
      }
    }
    return;
  }
  // Counted per stage: a line per file buried the log of a long copy.
  log->debug("Inbox: distributed '{}'", path);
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
  if (queued.empty()) {
    deps.maintenance_state.set_inbox_blocked(std::nullopt);
    co_return;
  }
  log->info("Inbox: {} file(s) pending distribution", queued.size());
  bool recorded = false;
  size_t distributed = 0;
  std::optional<std::string> blocked;
  std::vector<pipeline::QueuedUpload> files;
  files.reserve(queued.size());
  for (auto& [path, inbox] : queued) files.push_back({std::move(path), std::move(inbox), {}, {}});
  auto done = [&](std::span<const pipeline::QueuedUpload> batch, size_t at) -> awaitable<void> {
    recorded = recorded || !batch[at].error;
    if (!batch[at].error) ++distributed;
    // Every outcome of the batch is known at its first file: the inbox
    // files go in one job, each before its file's line.
    if (at == 0) {
      auto removing = remove_inbox_files(deps, batch);
      co_await std::move(removing);
    }
    bool superseded = false;
    if (batch[at].error && !is_queued_again(batch[at].error)) {
      try {
        auto naming = [path = batch[at].virtual_path](core::Manifest& m) { return m.queued_inbox(path); };
        auto asking = deps.databases.with_manifest(std::move(naming));
        superseded = co_await std::move(asking) != std::optional<std::string>(batch[at].inbox_path);
      } catch (const std::exception&) {
        // dropped: the failure is told as one
      }
    }
    after_upload(deps, batch[at], superseded, blocked);
  };
  auto pushing = pipeline::push_queued_files(deps.pipeline.get(), files, done);
  co_await std::move(pushing);
  // What `status` tells of the queue: stuck, and why, until a turn stores
  // all it tries.
  deps.maintenance_state.set_inbox_blocked(blocked);
  log->info("Inbox: {} of {} queued file(s) distributed", distributed, files.size());
  // Once for the whole stage rather than once per file: each measure walks
  // the whole store.
  if (recorded) co_await pipeline::update_local_usage(deps.databases, deps.store, deps.runtime.blocking);
}

// A key kept only until the mount's queued files are stored (an unmount
// asked for that) goes once none waits.
awaitable<void> clear_key_once_stored(const Deps& deps) {
  if (!deps.session_keys.clear_pending()) co_return;
  try {
    auto counting = deps.databases.with_manifest([](core::Manifest& m) { return m.list_inbox_files().size(); });
    if (co_await std::move(counting) > 0) co_return;
  } catch (const std::exception& e) {
    sync_log()->warn("Inbox: cannot tell whether queued files wait: {}", e.what());
    co_return;
  }
  if (deps.session_keys.clear_if_pending())
    logger(kTargetApi)->info("Session key cleared: the files queued through the mount are stored");
}

// The inbox stage when no other task distributes the inbox at the moment:
// that one hands on what it listed, and what was queued after it lists
// comes with the next turn. `wait`: a pass waits for that turn to end and
// takes its own, so what was queued before the pass is stored when it ends
// (a requested pass answers only then).
awaitable<void> distribute_inbox_in_turn(const Deps& deps, bool wait) {
  MaintenanceState& state = deps.maintenance_state;
  if (wait) {
    asio::steady_timer poll(co_await asio::this_coro::executor);
    while (!state.try_begin_inbox()) {
      poll.expires_after(std::chrono::milliseconds(20));
      co_await poll.async_wait(asio::use_awaitable);
    }
  } else if (!state.try_begin_inbox()) {
    co_return;
  }
  struct EndTurn {
    MaintenanceState& state;
    ~EndTurn() { state.end_inbox(); }
  } end_turn{state};
  co_await distribute_inbox(deps);
  co_await clear_key_once_stored(deps);
}

// Staging files no row names (a version replaced before its upload, a
// queue request cut short by a stopped daemon) go once the uploads are done.
awaitable<void> sweep_inbox(const Deps& deps) {
  size_t removed = 0;
  try {
    auto sweeping = pipeline::sweep_staging(deps.pipeline.get(), deps.layout.inbox_dir());
    removed = co_await std::move(sweeping);
  } catch (const std::exception& e) {
    sync_log()->warn("Inbox: failed to clear staging files no entry names: {}", e.what());
    co_return;
  }
  if (removed > 0) sync_log()->info("Inbox: removed {} staging file(s) no entry names", removed);
}

// What checking chunks [from, to) of a record costs: the shards it asks
// for (every row of those chunks), and the bytes it may read, here and at
// the holders together (the chunk's cached ciphertext and each of its
// shards whole).
struct CheckCost {
  size_t shards = 0;
  uint64_t bytes = 0;
};

CheckCost chunk_cost(const core::FileRecord& rec, size_t j) {
  const core::ChunkRecord& c = rec.chunks[j];
  CheckCost cost;
  for (const auto& row : rec.shards) {
    if (row.chunk_id == c.chunk_id) ++cost.shards;
  }
  const uint64_t k = std::max<uint64_t>(1, c.data_shards);
  cost.bytes = c.ciphertext_size + (c.ciphertext_size + k - 1) / k * cost.shards;
  return cost;
}

// The budgets a pass has left.
struct CheckBudget {
  size_t shards;
  uint64_t bytes;
  bool fits(const CheckCost& c) const { return c.shards <= shards && c.bytes <= bytes; }
  void take(const CheckCost& c) {
    shards -= std::min(c.shards, shards);
    bytes -= std::min(c.bytes, bytes);
  }
  bool spent() const { return shards == 0 || bytes == 0; }
};

// The record cut to chunks [from, to) and their shard rows.
core::FileRecord part_of(const core::FileRecord& rec, size_t from, size_t to) {
  core::FileRecord part = rec;
  part.chunks.assign(rec.chunks.begin() + static_cast<ptrdiff_t>(from), rec.chunks.begin() + static_cast<ptrdiff_t>(to));
  std::set<std::string> ids;
  for (const auto& c : part.chunks) ids.insert(c.chunk_id);
  std::erase_if(part.shards, [&ids](const core::ShardRecord& s) { return !ids.contains(s.chunk_id); });
  return part;
}

// This pass's share of the stored files: those after the rotation's cursor,
// by path, starting over after the last, within the budgets of shards and
// bytes; the cursor moves to where the share ends. A file is not split
// when it fits a pass of its own: it waits for the next pass. One larger
// than a whole pass's budget is checked a share of its chunks a pass (at
// least one chunk). Reads a batch of paths and their records at a time, so
// a pass never lists the whole store.
struct FilesDue {
  std::vector<std::string> paths;
  std::vector<core::Result<core::FileRecord>> records;
  std::vector<char> parts;  // per record: only some of the file's chunks
};

class DueList {
 public:
  DueList(size_t shards, uint64_t bytes) : whole_{shards, bytes}, left_(whole_) {}

  // Takes chunks [from, until) of the record at `path` (until: its end when
  // 0), as much as the budgets allow; false once they are spent.
  bool take(const std::string& path, core::Result<core::FileRecord> record, size_t from = 0, size_t until = 0) {
    if (!record.ok()) return take_whole(path, std::move(record), CheckCost{1, 0});
    const core::FileRecord& rec = *record;
    const size_t end = until == 0 ? rec.chunks.size() : std::min(until, rec.chunks.size());
    if (from >= end && !rec.chunks.empty()) return !left_.spent();  // nothing of it left to check
    std::vector<CheckCost> costs;
    CheckCost all{0, 0};
    for (size_t j = from; j < end; ++j) {
      costs.push_back(chunk_cost(rec, j));
      all.shards += costs.back().shards;
      all.bytes += costs.back().bytes;
    }
    all.shards = std::max<size_t>(all.shards, 1);
    if (from == 0 && end == rec.chunks.size()) {
      if (left_.fits(all)) return take_whole(path, std::move(record), all);
      if (whole_.fits(all)) return false;  // checked whole by the next pass
    }
    // Larger than a pass: as many of its chunks as the budgets allow.
    size_t to = from;
    for (; to < end; ++to) {
      const CheckCost& c = costs[to - from];
      if (!left_.fits(c) && !(due_.records.empty() && to == from)) break;
      left_.take(c);
    }
    if (to == from) return false;
    due_.paths.push_back(path);
    due_.records.push_back(core::success(part_of(rec, from, to)));
    due_.parts.push_back(1);
    cursor_ = {path, to < rec.chunks.size() ? to : 0};
    return to == end && !left_.spent();
  }

  FilesDue take_result() { return std::move(due_); }
  const std::optional<MaintenanceState::CheckCursor>& cursor() const { return cursor_; }

 private:
  bool take_whole(const std::string& path, core::Result<core::FileRecord> record, const CheckCost& cost) {
    left_.take(cost);
    due_.paths.push_back(path);
    due_.records.push_back(std::move(record));
    due_.parts.push_back(0);
    cursor_ = {path, 0};
    return !left_.spent();
  }

  const CheckBudget whole_;
  CheckBudget left_;
  FilesDue due_;
  std::optional<MaintenanceState::CheckCursor> cursor_;
};

awaitable<FilesDue> files_due(const Deps& deps) {
  MaintenanceState& rotation = deps.maintenance_state;
  const MaintenanceState::CheckCursor start = rotation.check_cursor();
  DueList due(rotation.check_budget(), rotation.check_budget_bytes());
  bool open = true;
  // A file left part way: its remaining chunks first.
  if (!start.path.empty() && start.next_chunk > 0) {
    auto reading = read_file_records(deps, {start.path});
    auto records = co_await std::move(reading);
    if (records.front().ok()) open = due.take(start.path, std::move(records.front()), start.next_chunk);
  }
  std::string after = start.path;
  bool wrapped = start.path.empty();  // from the first path there is nothing to come back to
  while (open) {
    auto list = [after](core::Manifest& m) { return m.list_file_paths_after(after, kRecordsAtOnce); };
    auto listing = deps.databases.with_manifest(std::move(list));
    std::vector<std::string> paths = co_await std::move(listing);
    if (wrapped && !start.path.empty()) {
      // Second leg: up to the cursor of the first, not past it.
      auto past = std::upper_bound(paths.begin(), paths.end(), start.path);
      paths.erase(past, paths.end());
    }
    if (paths.empty()) {
      if (wrapped) break;
      wrapped = true;
      after.clear();
      continue;
    }
    const size_t listed_count = paths.size();
    after = paths.back();
    auto reading = read_file_records(deps, paths);
    auto records = co_await std::move(reading);
    for (size_t i = 0; i < records.size() && open; ++i) {
      // Coming round to a file left part way: only the chunks before.
      if (wrapped && paths[i] == start.path && start.next_chunk > 0) {
        open = due.take(paths[i], std::move(records[i]), 0, start.next_chunk);
      } else {
        open = due.take(paths[i], std::move(records[i]));
      }
    }
    if (open && listed_count < kRecordsAtOnce) {
      if (wrapped) break;
      wrapped = true;
      after.clear();
    }
  }
  if (const auto& cursor = due.cursor()) rotation.set_check_cursor(cursor->path, cursor->next_chunk);
  co_return due.take_result();
}

// What a pass's checks found unreadable, counted: each file is told on its
// own only when it turns unreadable (or readable again).
void warn_unreadable(const CheckCounts& counts, size_t checked) {
  if (counts.unreadable_files.load() == 0) return;
  sync_log()->warn("Sync: {} of {} file(s) checked cannot be read back ({} chunk(s) lack the shards they need)",
                   counts.unreadable_files.load(), checked, counts.unreadable_chunks.load());
}

awaitable<void> check_all(const Deps& deps, pipeline::detail::StalledPeers& stalled) {
  auto log = sync_log();
  FilesDue due;
  try {
    auto choosing = files_due(deps);
    due = co_await std::move(choosing);
  } catch (const std::exception& e) {
    log->error("Sync: failed to list files: {}", e.what());
    co_return;
  }
  log->info("Sync: checking {} file(s)", due.records.size());
  // A few files at once: a check mostly waits (on the store, the manifest,
  // the holders), and one file after another made the pass as slow as the
  // sum of those waits over every file checked.
  // As many exchanges with one holder at a time as an upload makes.
  pipeline::detail::PeerGates gates(co_await asio::this_coro::executor, pipeline::detail::kTransfersPerPeer);
  CheckCounts counts;
  CheckBatch batch(co_await asio::this_coro::executor, &counts);
  std::vector<core::Result<core::FileRecord>> records;
  LocalChecks ahead;
  size_t first = 0;
  auto check_one = [&](size_t i) -> awaitable<void> {
    const std::string& path = due.paths[first + i];
    std::string failure;
    try {
      std::vector<std::unique_ptr<LocalFindings>> found;
      if (i < ahead.found.size()) found = std::move(ahead.found[i]);
      auto checking =
          check_and_repair_record(deps, std::move(records[i]), stalled, &gates, std::move(found), &counts,
                                  due.parts[first + i] != 0, &batch);
      if (auto checked = co_await std::move(checking); !checked.ok()) failure = checked.failure;
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) log->warn("Sync: error on '{}': {}", path, failure);
  };
  for (first = 0; first < due.records.size(); first += kRecordsAtOnce) {
    const size_t count = std::min(kRecordsAtOnce, due.records.size() - first);
    records.assign(std::make_move_iterator(due.records.begin() + first),
                   std::make_move_iterator(due.records.begin() + first + count));
    // The local part of the batch's small files in a few jobs: a job per
    // file made the pass wait on a hand-off to the store and back each.
    try {
      auto finding = check_locally(deps, records, stalled);
      ahead = co_await std::move(finding);
    } catch (const std::exception&) {
      ahead = {};  // dropped: each file reads its own
    }
    co_await pipeline::detail::for_each_concurrent(records.size(), kChecksAtOnce, check_one);
    co_await batch.write_out(deps);
  }
  log->info("Sync: checked {} file(s), {} shard(s): {} repaired, {} without an answer from their holder",
            due.records.size(), counts.shards.load(), counts.repaired.load(), counts.unanswered.load());
  warn_unreadable(counts, due.records.size());
  co_await pipeline::update_local_usage(deps.databases, deps.store, deps.runtime.blocking);
}

// Lost shards, and shards kept here past what one machine may hold, are
// placed again as fast as the peers take them, not a rotation's share per
// pass: a chunk down to its last k shards survives no further loss.
awaitable<void> place_shards_again(const Deps& deps, pipeline::detail::StalledPeers& stalled) {
  co_await look_over_local_shards(deps);
  CheckCounts counts;
  auto placing = place_again(deps, stalled, counts, kPlaceAgainBound);
  const size_t checked = co_await std::move(placing);
  warn_unreadable(counts, checked);
}

// Copies of replaced and removed versions: what is still noted here, and
// the deletes at holders that are due again.
awaitable<void> give_back_released(const Deps& deps) {
  try {
    auto reclaiming = reclaim_released(reclaim_deps(deps));
    co_await std::move(reclaiming);
  } catch (const std::exception& e) {
    sync_log()->warn("Sync: released copies not given back: {}", e.what());
  }
}

}  // namespace

awaitable<void> sync_pass_stages(Deps deps) {
  auto log = sync_log();
  log->info("Sync: starting integrity + rebalance pass");
  co_await distribute_inbox_in_turn(deps, true);
  co_await sweep_inbox(deps);
  // A peer that hung once is not waited for again in this pass.
  pipeline::detail::StalledPeers stalled(deps.runtime.clock, pipeline::detail::stall_bound(deps.network));
  co_await check_all(deps, stalled);
  co_await place_shards_again(deps, stalled);
  co_await rebalance_shards(deps, stalled);
  co_await give_back_released(deps);
  co_await prune_all_peers(deps);
  log->info("Sync: pass complete");
}

awaitable<void> distribute_queued_files(Deps deps) {
  try {
    co_await distribute_inbox_in_turn(deps, false);
  } catch (const std::exception& e) {
    // The stage handles its own failures; this is a last guard.
    sync_log()->error("Inbox: distribution ended early: {}", e.what());
  }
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
