// The file pipelines: upload (push_file), download (pull_file) and chunk
// patch (patch_chunk).
//
// Files stream through in windows of chunks: a window is read (and hashed in
// file order), sealed in parallel on the pipeline's own threads, and placed
// with the shards of every chunk sent to their peers at the same time, while
// the next window is read and sealed. A download fetches and opens a window
// of chunks at once and writes the previous one meanwhile, into a temporary
// file that becomes the destination only when the whole-file hash matches.
// Memory is bounded by the window, not by the file. Log lines, manifest rows
// and errors come out in file order as if the chunks were handled one by one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "core/bytes.h"
#include "core/db/manifest.h"
#include "core/env/env.h"
#include "core/error.h"
#include "core/store/shard_store.h"
#include "daemon/node/databases.h"
#include "daemon/node/services.h"
#include "daemon/pipeline/staging.h"
#include "daemon/runtime/runtime.h"

namespace morvane::daemon {
class FileHolds;
namespace p2p {
class Network;
}
namespace kademlia {
class RoutingTable;
class ValueStore;
}  // namespace kademlia
}  // namespace morvane::daemon

namespace morvane::daemon::pipeline {

// The node's services the pipelines use, handed over by the Node when it
// builds the pipeline service.
struct Deps {
  std::string peer_id;
  uint16_t p2p_port = 0;
  core::env::Env& env;
  Databases& databases;
  ConfigStore& config;
  PeerDirectory& peers;
  SessionKeys& session_keys;
  // The peer networking's services, filled before the node serves (a test
  // may leave the holder look-up's routing table and value store empty).
  const ServiceSlot<p2p::Network>& network;
  const ServiceSlot<kademlia::RoutingTable>& routing;
  const ServiceSlot<kademlia::ValueStore>& values;
  // The node's clock (waits, deadlines) and the executor of its blocking
  // work (file I/O, child processes).
  NodeRuntime runtime;
  // The versions open readers hold; none when left empty.
  FileHolds* holds = nullptr;
};

struct PipelineOptions {
  // Threads that seal and open chunks; 0: one per core.
  size_t threads = 0;
  // Chunks read and sealed (or fetched and opened) together; 0: the thread
  // count, at least 2.
  size_t window = 0;
  // Most shard transfers one call keeps open at once.
  size_t max_transfers = 64;
  // How long a peer that made a transfer wait out its bound is passed over
  // by later uploads and asked last by later reads.
  std::chrono::steady_clock::duration stall_memory = std::chrono::seconds(60);
  // When set, chunks are sealed and opened here instead of on threads of the
  // pipeline's own (a simulation keeps every step on its one thread).
  asio::any_io_executor executor{};
};

// Peers that lately made a transfer wait out its time bound, kept for a
// while across calls: a hung peer then costs the node one bound, not one
// per file.
class RecentStalls {
 public:
  RecentStalls(const Clock& clock, std::chrono::steady_clock::duration keep) : clock_(clock), keep_(keep) {}
  void note(const std::string& addr, const std::string& failure);
  // The failure noted for `addr`, while it is recent.
  std::optional<std::string> failure_of(const std::string& addr) const;

 private:
  struct Entry {
    std::string failure;
    std::chrono::steady_clock::time_point at;
  };
  const Clock& clock_;
  const std::chrono::steady_clock::duration keep_;
  mutable std::mutex m_;
  std::map<std::string, Entry> entries_;
};

// Shards sent to peers whose manifest rows are not written yet. A peer told
// which of this node's shards it may keep (a prune) must not lose one of
// these: the list sent to it names them too, and while that list is on its
// way no new shard goes to that peer.
class PlacementLedger {
 public:
  // `clock`: what a send waiting out a prune pauses on.
  explicit PlacementLedger(Clock& clock) : clock_(clock) {}

  // One call that places shards (an upload, a chunk patch, a repair): its
  // shards stay listed until the call drops its scope, after its rows are
  // written.
  class Scope {
   public:
    Scope(PlacementLedger& ledger, uint64_t id) : ledger_(ledger), id_(id) {}
    ~Scope() { ledger_.close(id_); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    // Lists the shard for `addr`, first waiting out a prune of that peer.
    awaitable<void> before_send(const std::string& addr, const std::string& fragment_id);

   private:
    PlacementLedger& ledger_;
    const uint64_t id_;
  };

  std::shared_ptr<Scope> open_scope();
  // Starts a prune of `addr`: sends to it wait until the matching
  // end_prune; returns the shards listed for it now.
  std::vector<std::string> begin_prune(const std::string& addr);
  void end_prune(const std::string& addr);

  // The shards of the scopes ended since the last call, as (address,
  // fragment id): each row is written by now, or never will be. One that
  // does not name the address it was sent to (a send that failed after the
  // peer kept it, an upload that failed or was queued again) may be an
  // orphan on that peer. Past kMaxPlaced of them the rest are not kept and
  // `overflowed` says so.
  struct Placed {
    std::vector<std::pair<std::string, std::string>> sent;
    bool overflowed = false;
  };
  static constexpr size_t kMaxPlaced = 32768;
  Placed take_placed();

 private:
  bool try_note(uint64_t scope, const std::string& addr, const std::string& fragment_id);
  void close(uint64_t scope);

  Clock& clock_;
  std::mutex m_;
  uint64_t next_scope_ = 1;
  std::map<uint64_t, std::vector<std::pair<std::string, std::string>>> listed_;  // scope: (addr, id)
  std::map<std::string, size_t> pruning_;
  Placed placed_;
};

// The pipelines' service: their threads, the local shard store and the
// services they use.
class Pipeline {
 public:
  Pipeline(Deps deps, core::ShardStore store, PipelineOptions options = {});
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  const Deps& deps() const { return deps_; }
  core::ShardStore& store() { return store_; }
  asio::any_io_executor executor() { return executor_; }
  // Where the pipelines' file reads and writes run.
  asio::any_io_executor blocking() { return deps_.runtime.blocking; }
  size_t window() const { return window_; }
  size_t max_transfers() const { return max_transfers_; }
  PlacementLedger& placements() { return placements_; }
  // Staging files queue requests are placing.
  StagingPlacements& staging() { return staging_; }
  RecentStalls& recent_stalls() { return recent_stalls_; }
  // Where the next upload or chunk patch starts its rotation of targets.
  size_t next_rotation() { return rotation_.fetch_add(1, std::memory_order_relaxed); }

 private:
  const Deps deps_;
  std::unique_ptr<asio::thread_pool> pool_;  // none when given an executor
  asio::any_io_executor executor_;
  PlacementLedger placements_;
  StagingPlacements staging_;
  RecentStalls recent_stalls_;
  std::atomic<size_t> rotation_{0};
  core::ShardStore store_;
  size_t window_;
  size_t max_transfers_;
};

// The node holds no session key: nothing can be sealed or opened until the
// owner unlocks it (the routes answer 423 Locked).
class NodeLocked : public core::Error {
 public:
  using core::Error::Error;
};

// A chunk of the file cannot be rebuilt from the shards its holders gave:
// the text names the chunk and each shard missing, with why (the routes
// answer 503: a holder may come back).
class NotRebuildable : public core::Error {
 public:
  using core::Error::Error;
};

// A chunk patch whose bytes are not exactly the stored chunk at that index
// (the file was cut with another chunk size than the caller's slices).
class PatchSliceError : public core::Error {
 public:
  using core::Error::Error;
};

// The caller's slices of a file, which a chunk patch must match.
inline constexpr uint64_t kPatchSliceBytes = 4194304;

// A queued file's upload found its row no longer naming the inbox file it
// read: the file was queued again (or removed) meanwhile, and the newer row
// stands.
class QueuedAgain : public core::Error {
 public:
  explicit QueuedAgain(bool inbox_file_unused)
      : core::Error("queued again during its upload"), inbox_file_unused_(inbox_file_unused) {}
  // No row names the inbox file that was read any more.
  bool inbox_file_unused() const { return inbox_file_unused_; }

 private:
  bool inbox_file_unused_;
};

// A direct upload refused for its path, with the status the upload route
// answers: 400 when the name cannot hold a file the mount reaches, 409 when
// the path's entry changed (or the name went out of reach) while the file
// was being uploaded, so the newer entry stands. Nothing of it is recorded,
// and its local shards and cache entries are dropped.
class PushRefused : public core::Error {
 public:
  PushRefused(std::string text, int status) : core::Error(std::move(text)), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// Uploads the file at `local_path` as `virtual_path`; returns its BLAKE3 hex.
// Without `queued_inbox` (a direct upload) the record is written only while
// the path's row is still the one found when the call began, and only where
// the mount reaches it; otherwise PushRefused.
// With `queued_inbox`, the upload of a queued file: its record replaces the
// row only while that row still names this inbox file, and clears the mark
// in the same transaction; otherwise the upload's own local shards and cache
// entries are dropped and QueuedAgain is thrown.
awaitable<std::string> push_file(Pipeline& pipe, std::string local_path, std::string virtual_path,
                                 std::optional<std::string> queued_inbox = std::nullopt);

// One queued file handed to push_queued_files, and what became of it.
struct QueuedUpload {
  std::string virtual_path;
  std::string inbox_path;
  std::string hash;          // the file's BLAKE3 hex, once recorded
  std::exception_ptr error;  // why it was not recorded; QueuedAgain when a newer version stands
};

// Runs for file `at` of `batch`, file after file and batch after batch,
// once the batch is recorded and the file's own log lines are written.
// Every outcome of the batch is filled in before its first call.
using QueuedDone = std::function<awaitable<void>(std::span<const QueuedUpload> batch, size_t at)>;

// Uploads queued files as push_file does with `queued_inbox` (each file's
// record replaces its row only while that row still names the inbox file
// read), in batches: the files of one chunk at most of a batch side by side,
// and each batch recorded in one manifest transaction. A file is recorded
// only after its shards and cached chunk were synced, and a batch pays one
// sync of the manifest instead of one per file. A crash before a batch's
// commit records none of its files: they stay queued. The next batch is
// placed while one is synced and recorded. Each file's log lines come out
// together, file after file. The local usage is left to the caller.
awaitable<void> push_queued_files(Pipeline& pipe, std::vector<QueuedUpload>& files,
                                  QueuedDone done);

// No file is stored under the path asked for.
class FileNotStored : public core::Error {
 public:
  using core::Error::Error;
};

// Writes the stored file to `dest_path`; returns the BLAKE3 hex written.
// FileNotStored when the path names no stored file.
awaitable<std::string> pull_file(Pipeline& pipe, std::string virtual_path, std::string dest_path);
// The same for the version `rec` records, whatever the name holds now. When
// `rec` names no shards (a version a reader holds: its chunks only), where
// they are is looked up (Manifest::known_copies) only when the chunk cache
// cannot serve the file.
awaitable<std::string> pull_record(Pipeline& pipe, core::FileRecord rec, std::string dest_path);

// A chunk patch refused because the file is not the version it was made
// for: `base_hash` is not the stored content hash (a file still queued has
// none, a missing file none either), or the record was replaced, renamed or
// removed while the patch was on its way. Nothing of the patch is kept.
class PatchConflict : public core::Error {
 public:
  using core::Error::Error;
};

// Replaces chunk `chunk_index` of the stored file by `data`; returns the
// file's new content hash. The record is written only over the row that was
// read, so a record written meanwhile stands (PatchConflict). With
// `base_hash`, the patch applies only onto the version of that content hash.
awaitable<std::string> patch_chunk(Pipeline& pipe, core::Bytes data, std::string virtual_path,
                                   uint64_t chunk_index,
                                   std::optional<std::string> base_hash = std::nullopt);

// Removes this node's own copies (cached chunks, shards kept here) that no
// record uses any more, at once; the holders' copies are left to
// maintenance::reclaim_at_peers. A failure is logged, never thrown: the
// change that released them stands.
awaitable<void> give_back_released(Pipeline& pipe);

// Where shard i goes: the scored addresses present in the snapshot, in score
// order, then the snapshot's addresses the scored list lacks, in snapshot
// order (duplicates kept).
std::vector<std::string> shard_target_order(const std::vector<std::string>& scored,
                                            const std::vector<std::string>& snapshot);

// Writes one of this node's own shards to its shard store. A row saying a
// peer owns a hosted shard of that id goes first: that peer could otherwise
// delete or prune the node's own shard as its own. Throws the store's or the
// quota database's error.
// The file is written on `blocking`.
awaitable<void> store_own_shard(Databases& databases, core::ShardStore& store, std::string fragment_id,
                                const core::Bytes& bytes, asio::any_io_executor blocking);

struct OwnShard {
  std::string fragment_id;
  const core::Bytes* bytes = nullptr;
};

// store_own_shard for several shards: their rows in one job on the quota
// database, their files in one job on `blocking`. Never throws: each
// shard's error (null when it was stored), in the order given.
awaitable<std::vector<std::exception_ptr>> store_own_shards(
    Databases& databases, core::ShardStore& store, std::vector<OwnShard> shards,
    asio::any_io_executor blocking, core::env::Durability durability = core::env::Durability::Synced);

// The machine a peer address names: its IP text ("ip:port", "[v6]:port").
// Several entries of one machine (ports, or ids behind one address) are one
// host: losing the machine loses all they hold.
std::string address_host(std::string_view addr);

// Where `count` shards of one chunk go, for uploads, chunk patches, repairs
// and the rebalance alike: for each shard an index into `candidates`
// (addresses, most preferred first), or nothing when it is kept locally.
// Each shard goes to the candidate, scanning on from `start` (and then from
// the last choice), whose host holds the fewest shards of the chunk so far;
// `held` names the host of each shard of the chunk already placed elsewhere.
// So a chunk's shards reach distinct machines first, a host takes a second
// only when every candidate host holds one, and no host ever holds more than
// `max_per_host` (at least 1): one lost machine costs at most that many.
// Callers rotate `start` from chunk to chunk so that each peer's share evens
// out instead of the first candidates taking the same shards of every chunk.
std::vector<std::optional<size_t>> plan_shard_targets(const std::vector<std::string>& candidates,
                                                      size_t count, size_t max_per_host,
                                                      size_t start,
                                                      const std::vector<std::string>& held = {});

}  // namespace morvane::daemon::pipeline
