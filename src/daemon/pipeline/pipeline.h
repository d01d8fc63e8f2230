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

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "core/bytes.h"
#include "core/error.h"
#include "core/store/shard_store.h"
#include "daemon/runtime/runtime.h"

namespace morvane::daemon {
class AppState;
}

namespace morvane::daemon::pipeline {

struct PipelineOptions {
  // Threads that seal and open chunks; 0: one per core.
  size_t threads = 0;
  // Chunks read and sealed (or fetched and opened) together; 0: the thread
  // count, at least 2.
  size_t window = 0;
  // Most shard transfers one call keeps open at once.
  size_t max_transfers = 64;
};

// The pipelines' service: their threads and the local shard store.
class Pipeline {
 public:
  Pipeline(core::ShardStore store, PipelineOptions options = {});
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  core::ShardStore& store() { return store_; }
  asio::thread_pool::executor_type executor() { return pool_->get_executor(); }
  size_t window() const { return window_; }
  size_t max_transfers() const { return max_transfers_; }

 private:
  std::unique_ptr<asio::thread_pool> pool_;
  core::ShardStore store_;
  size_t window_;
  size_t max_transfers_;
};

// Builds the service into the state's pipeline slot.
void install_pipeline(AppState& state, PipelineOptions options = {});

// A chunk patch whose bytes are not exactly the stored chunk at that index
// (the file was cut with another chunk size than the caller's slices).
class PatchSliceError : public core::Error {
 public:
  using core::Error::Error;
};

// The caller's slices of a file, which a chunk patch must match.
inline constexpr uint64_t kPatchSliceBytes = 4194304;

// Uploads the file at `local_path` as `virtual_path`; returns its BLAKE3 hex.
awaitable<std::string> push_file(AppState& state, std::string local_path, std::string virtual_path);

// Writes the stored file to `dest_path`; returns the BLAKE3 hex written.
awaitable<std::string> pull_file(AppState& state, std::string virtual_path, std::string dest_path);

// Replaces chunk `chunk_index` of the stored file by `data`.
awaitable<void> patch_chunk(AppState& state, core::Bytes data, std::string virtual_path,
                            uint64_t chunk_index);

// Where shard i goes: the scored addresses present in the snapshot, in score
// order, then the snapshot's addresses the scored list lacks, in snapshot
// order (duplicates kept).
std::vector<std::string> shard_target_order(const std::vector<std::string>& scored,
                                            const std::vector<std::string>& snapshot);

}  // namespace morvane::daemon::pipeline
