// The local shard store under the chunks directory: shards (own ones kept
// locally and those held for other nodes), cached encrypted chunks, and
// manifest snapshots replicated here by peers. The file system is the only
// shared state.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/env/env.h"
#include "core/env/layout.h"
#include "core/error.h"
#include "core/store/store_usage.h"

namespace morvane::core {

class StoreError : public Error {
 public:
  enum class Kind { Io, NotFound, InvalidId };

  // Thrown nested around the system error, which error chains show beneath.
  static StoreError io(const std::system_error& e);
  static StoreError not_found(std::string id);
  static StoreError invalid_id(std::string reason);

  Kind kind() const { return kind_; }
  const std::string& payload() const { return payload_; }
  std::string debug() const override;

 private:
  StoreError(Kind kind, std::string text, std::string payload)
      : Error(std::move(text)), kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  std::string payload_;
};

// The display text, as put into error replies to peers.
std::string store_error_to_string(const StoreError& e);

inline constexpr uint32_t kMaxShardRangeRead = 1048576;

// Refuses anything but 1 to 200 characters of hex digits (either case) and
// '_', so that no id can name a file outside the store.
void check_fragment_id(std::string_view fragment_id);

// Receives the store's DEBUG events (the daemon logs them under the target
// "morvane_daemon::store").
using StoreEventSink = std::function<void(const std::string& message)>;

// The files under the layout's chunks directory, reached through an Env.
// Writes are durable before they return: a shard or chunk goes to a
// temporary beside its final name, is synced and renamed into place, and the
// directory (and a newly made parent) is synced, so a reader or a crash sees
// either nothing, the previous file or the whole new one. A Deferred write
// skips the file's syncs (a directory it makes is synced all the same): it
// is durable once a group begun before it (sync_group) has committed, and
// until then a crash may leave it short or missing, so it is for new files
// that nothing refers to before the commit, or for a cache whose reader
// checks what it reads.
class ShardStore {
 public:
  // `usage`: the running figures every copy of the store moves (shared by
  // them all); none keeps no figures.
  ShardStore(env::Env& env, env::NodeLayout layout, StoreEventSink sink = nullptr,
             std::shared_ptr<StoreUsage> usage = nullptr)
      : env_(env), layout_(std::move(layout)), sink_(std::move(sink)), usage_(std::move(usage)) {}

  const env::NodeLayout& layout() const { return layout_; }
  // The running figures, when the store keeps them.
  StoreUsage* usage() const { return usage_.get(); }

  // `owner` says which figure the shard counts under.
  void store_shard(std::string_view fragment_id, ByteView data,
                   env::Durability durability = env::Durability::Synced,
                   ShardOwner owner = ShardOwner::Own);
  Bytes load_shard(std::string_view fragment_id);
  uint64_t shard_size(std::string_view fragment_id);
  void delete_shard(std::string_view fragment_id, ShardOwner owner = ShardOwner::Own);
  // At most `length` bytes from `offset`; empty at or past the end. Lengths
  // above kMaxShardRangeRead are refused before anything is read.
  Bytes read_shard_range(std::string_view fragment_id, uint64_t offset, uint32_t length);

  void store_local_chunk(std::string_view chunk_id, ByteView data,
                         env::Durability durability = env::Durability::Synced);
  Bytes load_local_chunk(std::string_view chunk_id);
  // Whether the chunk is cached here (an id that is not a chunk's: no).
  bool holds_local_chunk(std::string_view chunk_id);
  void delete_local_chunk(std::string_view chunk_id);

  std::filesystem::path manifest_snapshot_path(std::string_view peer_id) const;
  void store_manifest_snapshot(std::string_view peer_id, ByteView data);
  Bytes load_manifest_snapshot(std::string_view peer_id);

  // A group over the store's file system for Deferred writes (the chunks
  // directory is made first).
  std::unique_ptr<env::SyncGroup> sync_group();

  // Counts the whole store and gives the figures to the running sums (when
  // kept): shards the predicate names are the node's own, the rest hosted.
  // Temporaries of interrupted writes (".name.tmp-…") last changed before
  // `leftover_before` (Unix seconds) are removed: at start-up nothing is
  // being written, so every one is a crash's leftover; later only old ones
  // are. Snapshot files are the snapshot store's to tidy.
  struct SweepResult {
    StoreFigures figures;
    uint64_t leftovers_removed = 0;
    uint64_t evicted = 0;  // cached chunks given up to fit the bound
  };
  //
  // Writes go on while it counts: a shard written meanwhile is classed as
  // its writer said, and a folder where files changed is counted again.
  // begin_sweep() starts noting those changes; call it before reading the
  // list behind `is_own`, so that nothing written after the list was read
  // goes unnoted (sweep() begins on its own otherwise).
  void begin_sweep();
  SweepResult sweep(const std::function<bool(std::string_view fragment_id)>& is_own,
                    int64_t leftover_before);
  // Held (shared) across every change to the store's files and the note of
  // it in the figures; nothing when the store keeps no figures.
  std::shared_lock<std::shared_mutex> changing() const;

  // Total size of every file below the directory; 0 when it cannot be listed.
  uint64_t dir_size(const std::filesystem::path& dir);
  // (file name, size) of every file below the directory, depth first.
  std::vector<std::pair<std::string, uint64_t>> list_stored_files(const std::filesystem::path& dir);

 private:
  template <class... Args>
  void emit(fmt::format_string<Args...> f, Args&&... args) {
    if (sink_) sink_(fmt::format(f, std::forward<Args>(args)...));
  }
  // The size of the file replaced, if there was one.
  std::optional<uint64_t> put(const std::filesystem::path& file, ByteView data,
                              env::Durability durability = env::Durability::Synced);
  // The size of the file removed; nothing when there was none.
  std::optional<uint64_t> remove_sized(const std::filesystem::path& file);
  void evict_chunks(const std::vector<std::string>& ids);
  Bytes read_whole(const std::filesystem::path& file, std::string_view id);
  std::unique_ptr<env::File> open_stored(const std::filesystem::path& file, std::string_view id);
  bool remove_file(const std::filesystem::path& file);
  using DirEntries = std::vector<std::pair<std::string, std::optional<env::FileInfo>>>;
  // The entries of `dir` (links followed), recording it in `seen`; nothing
  // when it is no directory, was entered already or cannot be listed.
  std::optional<DirEntries> enter_dir(const std::filesystem::path& dir,
                                      std::vector<std::pair<uint64_t, uint64_t>>& seen);
  template <class Visit>
  void walk(const std::filesystem::path& dir, std::vector<std::pair<uint64_t, uint64_t>>& seen,
            Visit&& visit);

  env::Env& env_;
  const env::NodeLayout layout_;
  const StoreEventSink sink_;
  std::shared_ptr<StoreUsage> usage_;
};

}  // namespace morvane::core
