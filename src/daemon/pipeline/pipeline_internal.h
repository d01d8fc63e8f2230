// What the three pipelines share: running work side by side, log lines held
// back until their turn in file order, shard placement, and reading chunks
// back (cache or shards, always checked against the chunk id).
#pragma once

#include <spdlog/common.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/bytes.h"
#include "core/db/manifest.h"
#include "core/protocol/checks.h"
#include "daemon/p2p/listener.h"
#include "daemon/pipeline/pipeline.h"

namespace morvane::daemon::pipeline::detail {

// A chunk at most this large is read and opened (or checked) in one job:
// for a small file's chunk the hand-offs between the thread pools cost more
// than the work.
inline constexpr uint64_t kOneJobChunkBytes = 256 * 1024;

// The chunk cache is written without a sync of its own: every read of a
// cached chunk checks it against its id and rebuilds it from its shards when
// it does not match, so an entry that a crash lost or tore costs a rebuild,
// never data. A file's durability lies in its shards and its record.
inline constexpr core::env::Durability kCacheDurability = core::env::Durability::Deferred;

// Log lines of one chunk, written once every earlier chunk has written its own.
struct LogLine {
  spdlog::level::level_enum level;
  std::string text;
};
using LogLines = std::vector<LogLine>;
// Writes them under the daemon's main target.
void emit(const LogLines& lines);

// Runs f(0) .. f(n-1) with at most `limit` running at a time; returns when
// all have ended. f must not throw (results and errors go where f puts them).
awaitable<void> for_each_concurrent(size_t n, size_t limit,
                                    std::function<awaitable<void>(size_t)> f);

// Runs two coroutines side by side and returns when both have ended; then
// rethrows the error of the first one to fail, if any did.
awaitable<void> both(awaitable<void> a, awaitable<void> b);

// Peers that made one call wait out a time bound. Later transfers of the
// same call to such a peer fail at once with the same text (and fall back as
// any failed transfer does), so a hung peer costs a call one bound, not one
// per window of chunks. With `recent`, what one call notes is shared with
// the node's later calls for a while.
class StalledPeers {
 public:
  StalledPeers(const Clock& clock, std::chrono::steady_clock::duration bound, RecentStalls* recent = nullptr)
      : clock_(clock), bound_(bound), recent_(recent) {}
  // What a transfer's time is measured on.
  const Clock& clock() const { return clock_; }
  std::optional<std::string> failure_of(const std::string& addr) const;
  // Notes a failed transfer that took `took`.
  void note(const std::string& addr, const std::string& failure,
            std::chrono::steady_clock::duration took);

 private:
  const Clock& clock_;
  const std::chrono::steady_clock::duration bound_;
  RecentStalls* const recent_;
  mutable std::mutex m_;
  std::map<std::string, std::string> failures_;
};

// The time a failed transfer must have taken for its peer to count as
// stalled: the connect bound.
std::chrono::steady_clock::duration stall_bound(const ServiceSlot<p2p::Network>& network);

// A transfer to `addr` with the stall rule: `send` runs unless the peer
// already stalled (or `ask_stalled`). A transfer stopped by its caller
// proves nothing about the peer and is not noted.
template <class T, class F>
awaitable<core::Result<T>> transfer(StalledPeers& stalled, const std::string& addr, F send,
                                          bool ask_stalled = false) {
  if (!ask_stalled) {
    if (auto failure = stalled.failure_of(addr)) {
      core::Result<T> out;
      out.failure = *failure;
      co_return out;
    }
  }
  const auto start = stalled.clock().now();
  core::Result<T> out;
  try {
    auto step = send();
    out = co_await std::move(step);
  } catch (const std::exception& e) {
    out.failure = e.what();
  }
  if (!out.ok()) {
    const auto took = stalled.clock().now() - start;
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() == asio::cancellation_type::none) stalled.note(addr, out.failure, took);
  }
  co_return out;
}

// ---- placement (upload and chunk patch) ----

// Transfers to one peer at a time, for one call (an upload) or one pass's
// checks: half of what a listener admits from one address; the rest is for
// the closes still under way and for the node's other calls.
inline constexpr size_t kTransfersPerPeer = p2p::kPermitsPerAddress / 2;

// Bounds the transfers one call keeps open to each peer at once: a peer's
// listener serves only so many connections from one address and drops the
// rest, and a call may have many chunks on their way.
class PeerGates {
 public:
  PeerGates(asio::any_io_executor ex, size_t per_peer);
  ~PeerGates();
  // A place taken for one transfer; given back when dropped.
  class Pass {
   public:
    Pass() = default;
    Pass(Pass&& o) noexcept : gate_(std::move(o.gate_)) {}
    Pass& operator=(Pass&&) = delete;
    ~Pass();

   private:
    friend class PeerGates;
    struct Gate;
    explicit Pass(std::shared_ptr<Gate> g) : gate_(std::move(g)) {}
    std::shared_ptr<Gate> gate_;
  };
  // Waits for a free place for `addr`.
  awaitable<Pass> enter(const std::string& addr);

 private:
  asio::any_io_executor ex_;
  const size_t per_peer_;
  std::mutex m_;
  std::map<std::string, std::shared_ptr<Pass::Gate>> gates_;
};

struct Targets {
  std::vector<std::string> order;     // shard_target_order
  std::vector<std::string> peer_ids;  // each order entry's peer id ("" when unknown)
  std::vector<std::string> snapshot;  // the live peer list, also the relay candidates
  std::shared_ptr<StalledPeers> stalled;
  std::shared_ptr<PeerGates> gates;
  // Keeps the call's sent shards out of prunes until the call ends.
  std::shared_ptr<PlacementLedger::Scope> placements;
  // Where this call's first chunk starts in the order; chunk c starts c on.
  size_t rotation = 0;
  // Hosts of the order that refused a shard of this call for room: offered
  // no other (the order leaves out those that refused one before).
  struct RoomRefused {
    std::mutex m;
    std::set<std::string> hosts;
  };
  std::shared_ptr<RoomRefused> refused = std::make_shared<RoomRefused>();
};

// Snapshot of the live list, scored list (a failure gives an empty list and
// is logged only when `warn_scored`), the target order and its peer ids.
// With fewer live peers than `wanted` (0: never), says so first: a warning
// only when the shards cannot all be placed with at most `max_per_host` on
// each machine, this one included (keeping some here is then no fallback
// but the placement itself).
awaitable<Targets> build_targets(Pipeline& pipe, bool warn_scored, size_t wanted, size_t max_per_host = 0);

enum class PlaceStyle { Upload, Patch };

// The outcome of placing one chunk's shards: its rows in index order and the
// lines to log, or the error that ends the call ("Local shard store").
struct PlacedChunk {
  std::vector<core::ShardRecord> rows;
  LogLines log;
  std::exception_ptr error;
};

struct ChunkToPlace {
  std::string chunk_id;
  const std::vector<core::Bytes>* shards = nullptr;
  PlacedChunk* out = nullptr;
  size_t parity = 0;   // m: the most shards of the chunk one host may take
  size_t ordinal = 0;  // the chunk's place in the call, for the rotation
};

// Sends the shards of every chunk given to their targets at once, as
// plan_shard_targets spreads them over the order's hosts; a shard without a
// target (no peers, or every host at its share), or whose send failed, is
// stored locally. Never throws: each chunk's outcome is in its `out`.
// Deferred: the local copies are durable only with the caller's sync group.
awaitable<void> place_chunks(Pipeline& pipe, const Targets& targets, std::vector<ChunkToPlace> chunks,
                             PlaceStyle style,
                             core::env::Durability durability = core::env::Durability::Synced);

// ---- reading chunks back (download, and the chunk patch's new hash) ----

struct ReadContext {
  ReadContext(Pipeline& pipe, const core::SecretKey& key);
  const Deps& deps;
  Pipeline& pipe;
  core::SecretKey key;
  std::vector<std::string> snapshot;
  StalledPeers stalled;
};

// One chunk's plain bytes, or the error that ends the call, with the lines
// to log before either.
struct ChunkRead {
  core::Bytes plain;
  LogLines log;
  std::exception_ptr error;
};

// The plain bytes of a chunk that the chunk cache serves as it stands: the
// cached bytes hash to the chunk id and open. Nothing in every other case
// (no entry, a mismatch, an error), which the caller leaves to
// read_chunks_in_order to read, report or repair as usual. Blocks: for a
// job on the store.
std::optional<core::Bytes> open_cached_small_chunk(core::ShardStore& store, const core::ChunkRecord& c,
                                                   const core::SecretKey& key);

// Reads the record's chunks at `indices` side by side: each
// from the chunk cache when the cached bytes hash to the chunk id, else
// rebuilt from its shards (a subset whose rebuild hashes to the chunk id),
// re-cached, decrypted and decompressed. Never throws.
awaitable<std::vector<ChunkRead>> read_chunks(ReadContext& ctx, const core::FileRecord& record,
                                              std::vector<size_t> indices);

// Reads the chunks at `indices` a window at a time and hands each one's
// plain bytes to `take` in order (its log lines written first), while the
// next window is read. Rethrows the first chunk's error, or take's.
awaitable<void> read_chunks_in_order(ReadContext& ctx, const core::FileRecord& record,
                                     std::vector<size_t> indices,
                                     std::function<awaitable<void>(core::Bytes&)> take);

// How many chunks of this record to read side by side.
size_t read_window(const Pipeline& pipe, const core::FileRecord& record);

// The address this node knows for a holder's peer id: the peer-address map,
// then the quota database (an address found there is remembered at once).
awaitable<std::optional<std::string>> known_holder_addr(const Deps& deps, std::string peer_id);

// The holder look-up by announcement, a fallback only: the local value
// store, then GetValue at the nearest routing entries. Only an announcement
// of `peer_id` itself counts, and it gives its first address not in `tried`.
// Anyone may announce any address for a peer id, so the caller remembers
// such an address only once the node there has proved useful.
awaitable<std::optional<std::string>> announced_holder_addr(const Deps& deps, std::string peer_id,
                                                             std::vector<std::string> tried);

// Rebuilds a chunk's ciphertext from its shard slots: the slots of the wrong
// length are dropped, and when the rebuild of the first k does not hash to
// the chunk id, other k-subsets are tried. Throws ErasureError (too few
// shards) or ChunkMismatch.
core::Bytes rebuild_verified(const std::vector<std::optional<core::Bytes>>& slots, size_t k, size_t m,
                             uint64_t ciphertext_size, const std::string& chunk_id);

// No subset of a chunk's shards rebuilds bytes with the chunk's id.
class ChunkMismatch : public core::Error {
 public:
  ChunkMismatch() : core::Error("no subset of the shards rebuilds bytes matching the chunk id") {}
};

// A pipeline failure of its own (no key, hash mismatch...).
class PipelineError : public core::Error {
 public:
  using core::Error::Error;
};

// Fills `buf` from `file` unless it ends first; the count read.
size_t read_full(core::env::File& file, std::span<uint8_t> buf);

// Copies the session key; nothing when none is set.
std::optional<core::SecretKey> copy_session_key(Pipeline& pipe);

// Drops what a call whose record was not written left on this node: its
// locally kept shards and its cache entries (fresh chunk ids, no one
// else's). Shards it sent to peers are unrecorded, so prunes remove them.
awaitable<void> drop_unrecorded(Pipeline& pipe, const core::FileRecord& rec);

}  // namespace morvane::daemon::pipeline::detail
