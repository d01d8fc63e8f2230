#include "daemon/maintenance/check_batch.h"

#include <algorithm>

#include "core/db/manifest.h"
#include "core/db/shard_rows.h"
#include "core/db/sqlite.h"
#include "daemon/maintenance/repair.h"
#include "daemon/maintenance/shard_moves.h"
#include "daemon/pipeline/pipeline.h"

namespace morvane::daemon::maintenance {

namespace {

std::string error_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown error";
  }
}

// Writes the shards' files, unsynced, then makes them durable with one sync
// of the store's file system (each synced on its own when no group can be
// had). The shards stored, in order; the others are logged.
awaitable<std::vector<CheckBatch::Shard>> write_files(const Deps& deps, std::vector<CheckBatch::Shard> shards) {
  auto log = sync_log();
  auto& store = deps.pipeline.get().store();
  std::unique_ptr<core::env::SyncGroup> group;
  try {
    auto begin = [&store] { return store.sync_group(); };
    group = co_await run_on(deps.runtime.blocking, std::move(begin));
  } catch (const std::exception&) {
    // dropped: without a group each file syncs on its own
  }
  std::vector<pipeline::OwnShard> own;
  own.reserve(shards.size());
  for (const auto& s : shards) own.push_back({s.fragment_id, &s.bytes});
  auto storing = pipeline::store_own_shards(deps.databases, store, std::move(own), deps.runtime.blocking,
                                            group ? core::env::Durability::Deferred : core::env::Durability::Synced);
  const auto errors = co_await std::move(storing);
  if (group) {
    try {
      auto commit = [&group] { group->commit(); };
      co_await run_on(deps.runtime.blocking, std::move(commit));
    } catch (const std::exception& e) {
      log->warn("Sync: failed to store {} shard(s) locally: {}", shards.size(), e.what());
      co_return std::vector<CheckBatch::Shard>{};
    }
  }
  std::vector<CheckBatch::Shard> stored;
  for (size_t i = 0; i < shards.size(); ++i) {
    if (!errors[i]) {
      stored.push_back(std::move(shards[i]));
    } else if (shards[i].send_failed) {
      log->warn("Sync: also failed to store shard {} locally: {}", shards[i].fragment_id, error_text(errors[i]));
    } else {
      log->warn("Sync: failed to store shard {} locally: {}", shards[i].fragment_id, error_text(errors[i]));
    }
  }
  co_return stored;
}

// The rows of the shards name this node, in one transaction (one commit for
// the batch); the ids with no row any more (released meanwhile).
std::vector<std::string> record_kept(core::Manifest& m, const std::vector<std::string>& ids) {
  auto& c = m.connection();
  std::vector<std::string> gone;
  core::sqlite::Transaction t(c);
  for (const auto& id : ids) {
    if (!core::shard_rows::set_holder(c, id, core::kHolderLocal, std::nullopt)) gone.push_back(id);
  }
  t.commit();
  return gone;
}

}  // namespace

CheckBatch::CheckBatch(asio::any_io_executor ex, CheckCounts* counts)
    : counts_(counts), large_(std::make_shared<Places>(std::move(ex), kLargeChunksAtOnce)) {}

CheckBatch::LargeChunk::~LargeChunk() {
  if (places_) places_->try_receive([](boost::system::error_code) {});
}

awaitable<CheckBatch::LargeChunk> CheckBatch::enter_large_chunk() {
  auto places = large_;
  co_await places->async_send(boost::system::error_code{}, asio::use_awaitable);
  co_return LargeChunk(std::move(places));
}

awaitable<std::vector<std::string>> CheckBatch::scored(const Deps& deps) {
  {
    std::lock_guard lock(m_);
    if (scored_) co_return *scored_;
  }
  auto reading = scored_peers(deps);
  auto list = co_await std::move(reading);
  std::lock_guard lock(m_);
  scored_ = list;
  co_return list;
}

bool CheckBatch::add(Shard shard) {
  std::lock_guard lock(m_);
  bytes_ += shard.bytes.size();
  shards_.push_back(std::move(shard));
  return bytes_ > kHeldBytes;
}

awaitable<void> CheckBatch::write_out(const Deps& deps) {
  std::vector<Shard> shards;
  {
    std::lock_guard lock(m_);
    shards.swap(shards_);
    bytes_ = 0;
  }
  if (shards.empty()) co_return;
  auto log = sync_log();
  auto writing = write_files(deps, std::move(shards));
  std::vector<Shard> stored = co_await std::move(writing);
  if (stored.empty()) co_return;
  std::vector<std::string> ids;
  ids.reserve(stored.size());
  for (const auto& s : stored) ids.push_back(s.fragment_id);
  std::vector<std::string> gone;
  try {
    auto keep = [ids](core::Manifest& m) { return record_kept(m, ids); };
    auto keeping = deps.databases.with_manifest(std::move(keep));
    gone = co_await std::move(keeping);
  } catch (const std::exception& e) {
    log->warn("Sync: failed to update manifest for {} shard(s) kept here: {}", ids.size(), e.what());
    co_return;
  }
  if (!gone.empty()) {
    // Their chunks were released after the check read them: the files
    // would be orphans.
    auto drop = [gone](core::ShardStore& s) {
      for (const auto& id : gone) {
        try {
          s.delete_shard(id);
        } catch (const std::exception&) {
          // dropped: the store's sweep takes what no row names
        }
      }
    };
    try {
      co_await on_store(deps, std::move(drop));
    } catch (const std::exception&) {
      // dropped: as above
    }
  }
  for (const auto& s : stored) {
    if (std::find(gone.begin(), gone.end(), s.fragment_id) != gone.end()) continue;
    // Counted per pass: a line per shard buried the log of a large store.
    log->debug("Sync: repaired shard {} for '{}' (was: {}) → now: {}", s.fragment_id, s.path, s.was,
               core::kHolderLocal);
    if (counts_) ++counts_->repaired;
  }
}

}  // namespace morvane::daemon::maintenance
