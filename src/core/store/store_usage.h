// The figures of the chunk store kept as running sums: what the node's own
// shards, the shards it hosts for others, the chunk cache and the manifest
// snapshots take, and what all of it takes on disk. The shard store moves
// them on every write and removal, so no caller ever walks the store to know
// them; a sweep (ShardStore::sweep) counts the files now and then and puts
// right what a crash or a missed step made them drift by.
//
// It also keeps the chunk cache within its bound: the cached chunks in the
// order they were last used, the least recently used given up first.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace morvane::core {

// Whose a shard file is: one of the node's own chunks, or one a peer asked
// the node to hold.
enum class ShardOwner { Own, Hosted };

// What the store takes on disk for a file of `size` bytes: whole 4 KiB blocks.
uint64_t disk_blocks_bytes(uint64_t size);

struct StoreFigures {
  uint64_t own_shard_bytes = 0;
  uint64_t own_shards = 0;
  uint64_t hosted_bytes = 0;
  uint64_t hosted_shards = 0;
  uint64_t cache_bytes = 0;
  uint64_t cached_chunks = 0;
  uint64_t snapshot_bytes = 0;
  // Every file and directory of the store, in whole blocks.
  uint64_t disk_bytes = 0;
  bool operator==(const StoreFigures&) const = default;
};

// What the node holds for other nodes, held against the space it contributes:
// their shards and the manifest snapshots they keep here (stored and on
// their way).
inline uint64_t contributed_use(const StoreFigures& f) { return f.hosted_bytes + f.snapshot_bytes; }

class StoreUsage {
 public:
  // `cache_limit`: the most bytes cached chunks may take.
  explicit StoreUsage(uint64_t cache_limit) : cache_limit_(cache_limit) {}
  StoreUsage(const StoreUsage&) = delete;
  StoreUsage& operator=(const StoreUsage&) = delete;

  StoreFigures figures() const;
  uint64_t cache_limit() const;
  void set_cache_limit(uint64_t bytes);
  // Whether a sweep has counted the store since start-up: before that the
  // figures hold only what changed since.
  bool counted() const;

  // A shard file written: `old_size` is the size of the file it replaced,
  // if there was one.
  void shard_written(ShardOwner owner, const uint64_t* old_size, uint64_t size);
  void shard_removed(ShardOwner owner, uint64_t size);
  // A chunk cached (`old_size` as above); the chunks to give up to stay
  // within the bound, least recently used first, never this one.
  std::vector<std::string> chunk_written(std::string_view chunk_id, const uint64_t* old_size, uint64_t size);
  // A cached chunk read: it becomes the most recently used.
  void chunk_used(std::string_view chunk_id, uint64_t size);
  void chunk_removed(std::string_view chunk_id, uint64_t size);
  void snapshot_written(const uint64_t* old_size, uint64_t size);
  void snapshot_removed(uint64_t size);
  // A directory made in the store.
  void dir_made();

  // ---- a count of the store while it is written ----
  //
  // Every change to a file of the store is made holding changing() and is
  // noted (changed()) before it is let go. A count begun with
  // begin_recount() learns where files changed while it walked
  // (take_changes()) and counts those folders again; its last pass holds
  // pause_changes(), so no change falls between that pass and recounted().
  std::shared_lock<std::shared_mutex> changing() const { return std::shared_lock(change_guard_); }
  std::unique_lock<std::shared_mutex> pause_changes() const { return std::unique_lock(change_guard_); }
  // A file of `dir` was written or removed; for a shard, its id and the
  // class its writer gave it. Kept only while a count runs.
  void changed(std::string_view dir, std::string_view shard_id = {}, ShardOwner owner = ShardOwner::Own);
  // Starts noting changes (one already begun goes on).
  void begin_recount();
  struct Changes {
    std::set<std::string> dirs;
    std::map<std::string, ShardOwner> shards;  // the class the latest writer gave
  };
  // The changes noted since begin_recount() or the previous call; the
  // classes stay known until the count ends.
  Changes take_changes();
  // The class a writer gave a shard since the count began, if any.
  std::optional<ShardOwner> class_during_recount(std::string_view shard_id) const;

  // What a sweep counted: the figures, and the cached chunks from least to
  // most recently used (as the files' times tell). Ends a count begun with
  // begin_recount().
  struct CachedChunk {
    std::string id;
    uint64_t size = 0;
  };
  void recounted(const StoreFigures& figures, std::vector<CachedChunk> cache_oldest_first);
  // The chunks to give up now to fit the bound (after a recount or a lower
  // bound), least recently used first.
  std::vector<std::string> over_bound();

 private:
  using Lru = std::list<CachedChunk>;
  void touch_locked(std::string_view chunk_id, uint64_t size);
  std::vector<std::string> over_bound_locked(std::string_view keep);
  static void sub(uint64_t& v, uint64_t d) { v = v > d ? v - d : 0; }
  // A file of `size` bytes counted in `bytes` and on disk, in place of one
  // of `*old_size` when there was one; and one such file gone. Caller holds m_.
  void file_written_locked(uint64_t& bytes, const uint64_t* old_size, uint64_t size);
  void file_removed_locked(uint64_t& bytes, uint64_t size);

  mutable std::shared_mutex change_guard_;
  mutable std::mutex m_;
  bool recounting_ = false;
  std::set<std::string> changed_dirs_;
  std::map<std::string, ShardOwner, std::less<>> changed_shards_;
  uint64_t cache_limit_;
  StoreFigures f_;
  bool counted_ = false;
  // Most recently used at the front.
  Lru lru_;
  std::unordered_map<std::string, Lru::iterator> by_id_;
};

}  // namespace morvane::core
