// What the checks of a batch of files, run side by side, share.
//
// Rebuilt shards that no peer took are kept on this disk: written together
// under one sync of the store's file system and recorded in one manifest
// transaction. One by one, each cost two syncs and a commit of its own, and
// a node that had to keep a lost machine's shards itself brought them back
// at a few chunks a second.
//
// Large chunks are checked one at a time: one not cached is fetched whole,
// rebuilt and re-encoded, a few times its size in memory, and with every
// file of a batch at it at once an idle node's memory rose by hundreds of
// MiB at every pass (two at a time still doubled it).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "daemon/maintenance/deps.h"
#include "daemon/runtime/runtime.h"

namespace morvane::daemon::maintenance {

struct CheckCounts;

class CheckBatch {
 public:
  struct Shard {
    std::string fragment_id;
    core::Bytes bytes;
    std::string path;  // the file's, for the log
    std::string was;   // the row's holder before
    bool send_failed = false;
  };

  // The shard bytes held before the batch is written out.
  static constexpr uint64_t kHeldBytes = uint64_t{32} << 20;
  // Large chunks checked at once.
  static constexpr size_t kLargeChunksAtOnce = 1;

  // `counts`: where each shard kept is counted as repaired, when given.
  CheckBatch(asio::any_io_executor ex, CheckCounts* counts = nullptr);

  // Takes the shard; whether the batch now holds more than kHeldBytes (the
  // caller writes it out then).
  bool add(Shard shard);

  // Writes and records the shards taken so far (each counted once its row
  // names this node); a shard whose row went meanwhile (its chunk released)
  // is removed again. Safe to call from several tasks.
  awaitable<void> write_out(const Deps& deps);

  // The scored peer list (scored_peers), read once for the batch.
  awaitable<std::vector<std::string>> scored(const Deps& deps);

  using Places = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  // A place for the check of one large chunk; given back when dropped. It
  // shares the places with the batch: at a stop the frames of checks still
  // waiting can go after the batch's own.
  class LargeChunk {
   public:
    explicit LargeChunk(std::shared_ptr<Places> places) : places_(std::move(places)) {}
    LargeChunk(LargeChunk&&) noexcept = default;
    LargeChunk& operator=(LargeChunk&&) = delete;
    ~LargeChunk();

   private:
    std::shared_ptr<Places> places_;
  };
  awaitable<LargeChunk> enter_large_chunk();

 private:
  CheckCounts* const counts_;
  std::mutex m_;
  std::vector<Shard> shards_;
  uint64_t bytes_ = 0;
  std::optional<std::vector<std::string>> scored_;
  std::shared_ptr<Places> large_;
};

}  // namespace morvane::daemon::maintenance
