/*
 * Keeps running byte and file totals as writes and removals are reported, and picks which cached
 * chunks to drop once their bytes pass a limit. Public methods lock m_ and leave shared steps to
 * the _locked helpers, which must not lock again because the mutex is not recursive. A recount
 * goes from begin_recount() through take_changes() to recounted(), which replaces the totals and
 * the order of use under one lock.
 */
#include "core/store/store_usage.h"

namespace morvane::core {

// Rounds up to a multiple of 4096: 1 gives 4096, 4096 stays 4096, 4097 gives 8192, and an empty
// file counts as 0.
uint64_t disk_blocks_bytes(uint64_t size) { return (size + 4095) / 4096 * 4096; }

StoreFigures StoreUsage::figures() const {
  std::lock_guard g(m_);
  return f_;
}

uint64_t StoreUsage::cache_limit() const {
  std::lock_guard g(m_);
  return cache_limit_;
}

// Only stores the bound; no chunk is given up until chunk_written() or over_bound() next compares
// the cache with it.
void StoreUsage::set_cache_limit(uint64_t bytes) {
  std::lock_guard g(m_);
  cache_limit_ = bytes;
}

bool StoreUsage::counted() const {
  std::lock_guard g(m_);
  return counted_;
}

void StoreUsage::shard_written(ShardOwner owner, const uint64_t* old_size, uint64_t size) {
  std::lock_guard g(m_);
  uint64_t& bytes = owner == ShardOwner::Own ? f_.own_shard_bytes : f_.hosted_bytes;
  uint64_t& count = owner == ShardOwner::Own ? f_.own_shards : f_.hosted_shards;
  // A null old_size means a new file; a replacement moves the bytes but not the count.
  if (!old_size) ++count;
  file_written_locked(bytes, old_size, size);
}

void StoreUsage::shard_removed(ShardOwner owner, uint64_t size) {
  std::lock_guard g(m_);
  file_removed_locked(owner == ShardOwner::Own ? f_.own_shard_bytes : f_.hosted_bytes, size);
  sub(owner == ShardOwner::Own ? f_.own_shards : f_.hosted_shards, 1);
}

std::vector<std::string> StoreUsage::chunk_written(std::string_view chunk_id, const uint64_t* old_size,
                                                   uint64_t size) {
  std::lock_guard g(m_);
  file_written_locked(f_.cache_bytes, old_size, size);
  touch_locked(chunk_id, size);
  return over_bound_locked(chunk_id);
}

void StoreUsage::chunk_used(std::string_view chunk_id, uint64_t size) {
  std::lock_guard g(m_);
  // Only the order of chunks the figures count moves: one they do not know
  // (cached before the first count) is the count's to find.
  if (!by_id_.contains(std::string(chunk_id))) return;
  touch_locked(chunk_id, size);
}

void StoreUsage::chunk_removed(std::string_view chunk_id, uint64_t size) {
  std::lock_guard g(m_);
  file_removed_locked(f_.cache_bytes, size);
  sub(f_.cached_chunks, 1);
  // A chunk cached before the first count may have no entry here, though its size has come off the
  // totals above.
  if (auto it = by_id_.find(std::string(chunk_id)); it != by_id_.end()) {
    lru_.erase(it->second);
    by_id_.erase(it);
  }
}

void StoreUsage::snapshot_written(const uint64_t* old_size, uint64_t size) {
  std::lock_guard g(m_);
  file_written_locked(f_.snapshot_bytes, old_size, size);
}

void StoreUsage::snapshot_removed(uint64_t size) {
  std::lock_guard g(m_);
  file_removed_locked(f_.snapshot_bytes, size);
}

void StoreUsage::changed(std::string_view dir, std::string_view shard_id, ShardOwner owner) {
  std::lock_guard g(m_);
  if (!recounting_) return;
  changed_dirs_.emplace(dir);
  if (!shard_id.empty()) changed_shards_.insert_or_assign(std::string(shard_id), owner);
}

// A count already begun goes on noting: its walk may not have started yet.
void StoreUsage::begin_recount() {
  std::lock_guard g(m_);
  recounting_ = true;
}

StoreUsage::Changes StoreUsage::take_changes() {
  std::lock_guard g(m_);
  Changes out;
  out.dirs.swap(changed_dirs_);
  // Copied rather than swapped out like the folders, because class_during_recount() looks the
  // classes up until recounted() clears them.
  out.shards.insert(changed_shards_.begin(), changed_shards_.end());
  return out;
}

std::optional<ShardOwner> StoreUsage::class_during_recount(std::string_view shard_id) const {
  std::lock_guard g(m_);
  if (auto it = changed_shards_.find(shard_id); it != changed_shards_.end()) return it->second;
  return std::nullopt;
}

void StoreUsage::file_written_locked(uint64_t& bytes, const uint64_t* old_size, uint64_t size) {
  // Replacing 5000 bytes with 20 takes off 5000 (8192 on disk), then adds 20 (4096 on disk). The
  // old size goes first because sub() stops at zero, so the new size still counts in full.
  if (old_size) file_removed_locked(bytes, *old_size);
  bytes += size;
  f_.disk_bytes += disk_blocks_bytes(size);
}

void StoreUsage::file_removed_locked(uint64_t& bytes, uint64_t size) {
  sub(bytes, size);
  sub(f_.disk_bytes, disk_blocks_bytes(size));
}

void StoreUsage::dir_made() {
  std::lock_guard g(m_);
  f_.disk_bytes += 4096;
}

void StoreUsage::recounted(const StoreFigures& figures, std::vector<CachedChunk> cache_oldest_first) {
  std::lock_guard g(m_);
  f_ = figures;
  counted_ = true;
  recounting_ = false;
  changed_dirs_.clear();
  changed_shards_.clear();
  lru_.clear();
  by_id_.clear();
  for (auto& c : cache_oldest_first) {
    // Pushing the oldest first leaves the most recently used at the front. The id is then read
    // from the list node, since c has been moved from.
    lru_.push_front(std::move(c));
    by_id_[lru_.front().id] = lru_.begin();
  }
  f_.cached_chunks = lru_.size();
}

std::vector<std::string> StoreUsage::over_bound() {
  std::lock_guard g(m_);
  return over_bound_locked({});
}

void StoreUsage::touch_locked(std::string_view chunk_id, uint64_t size) {
  const std::string id(chunk_id);
  if (auto it = by_id_.find(id); it != by_id_.end()) {
    it->second->size = size;
    // Splicing relinks the node without copying it, so the iterator kept in by_id_ stays valid.
    lru_.splice(lru_.begin(), lru_, it->second);
    return;
  }
  lru_.push_front(CachedChunk{id, size});
  by_id_[id] = lru_.begin();
  ++f_.cached_chunks;
}

// The chunks given up leave the figures at once, so that two writers at the
// same time do not both give up room for the same excess. A removal that
// then fails leaves a file the figures miss until the next sweep.
std::vector<std::string> StoreUsage::over_bound_locked(std::string_view keep) {
  std::vector<std::string> out;
  while (f_.cache_bytes > cache_limit_ && !lru_.empty()) {
    auto last = std::prev(lru_.end());
    // The kept chunk is passed over for its more recently used neighbour; alone in the list it
    // stays, even above the bound.
    if (last->id == keep) {
      if (lru_.size() == 1) break;
      last = std::prev(last);
    }
    sub(f_.cache_bytes, last->size);
    sub(f_.cached_chunks, 1);
    sub(f_.disk_bytes, disk_blocks_bytes(last->size));
    out.push_back(last->id);
    // The id lives in the list node, so both uses of it must come before the node is erased.
    by_id_.erase(last->id);
    lru_.erase(last);
  }
  return out;
}

}  // namespace morvane::core
