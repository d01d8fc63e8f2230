// The chunk patch pipeline: one chunk of a stored file replaced by new plain
// bytes. The file's size and whole-file hash are recomputed from the new
// content and stored with the new chunk in one record write, before the old
// chunk's shards are removed.
#include <fmt/format.h>

#include "core/crypto/crypto.h"
#include "core/erasure/erasure.h"
#include "daemon/logging/logging.h"
#include "daemon/p2p/network.h"
#include "daemon/p2p/requests.h"
#include "daemon/pipeline/local_usage.h"
#include "daemon/pipeline/pipeline_internal.h"

namespace morvane::daemon::pipeline {

using namespace detail;

namespace {

// The caller's slice `index` covers bytes [index * 4 MiB, ...) of its file,
// 4 MiB unless it is the last. It may replace chunk `index` only when that
// chunk covers exactly the same bytes; otherwise the patch would shift or
// drop the bytes around it.
void check_slice(const core::FileRecord& rec, uint64_t index, size_t length) {
  const auto& c = rec.chunks[index];
  const bool last = index + 1 == rec.chunks.size();
  const bool same_start = c.chunk_offset == index * kPatchSliceBytes;
  const bool fits = last ? c.original_size <= kPatchSliceBytes && length <= kPatchSliceBytes
                         : c.original_size == kPatchSliceBytes && length == kPatchSliceBytes;
  if (same_start && fits) return;
  throw PatchSliceError(fmt::format(
      "patch_chunk: {} bytes for chunk {} do not replace exactly that chunk of '{}' "
      "(stored: {} bytes at offset {}); send the whole file instead",
      length, index, rec.virtual_path, c.original_size, c.chunk_offset));
}

struct NewChunk {
  core::ChunkRecord record;
  core::Bytes ciphertext;
  std::vector<core::Bytes> shards;
};

NewChunk encode_patch(const core::Bytes& data, const core::SecretKey& key, size_t k, size_t m,
                      uint64_t offset) {
  NewChunk out;
  core::Encrypted enc;
  try {
    enc = core::encrypt_data(data, key.get());
  } catch (...) {
    core::throw_context("patch_chunk: AES-GCM encryption");
  }
  const std::string id = core::blake3_hex(enc.data);
  try {
    out.shards = core::erasure_encode(enc.data, k, m);
  } catch (...) {
    core::throw_context("patch_chunk: erasure encoding");
  }
  out.record = {id,        offset, data.size(), false, core::to_hex(enc.nonce), enc.data.size(),
                static_cast<uint8_t>(k), static_cast<uint8_t>(m)};
  out.ciphertext = std::move(enc.data);
  return out;
}

// Size and BLAKE3 of the file as it reads with chunk `index` replaced.
awaitable<std::pair<uint64_t, std::string>> patched_digest(ReadContext& ctx,
                                                           const core::FileRecord& rec,
                                                           uint64_t index,
                                                           const core::Bytes& data) {
  core::Blake3Hasher hasher;
  uint64_t size = 0;
  auto feed = [&](core::ByteView bytes) {
    hasher.update(bytes);
    size += bytes.size();
  };
  std::vector<size_t> before, after;
  for (size_t i = 0; i < rec.chunks.size(); ++i) {
    if (i < index) before.push_back(i);
    if (i > index) after.push_back(i);
  }
  auto take = [&](core::Bytes& plain) -> awaitable<void> {
    feed(plain);
    co_return;
  };
  try {
    co_await read_chunks_in_order(ctx, rec, std::move(before), take);
    feed(data);
    co_await read_chunks_in_order(ctx, rec, std::move(after), take);
  } catch (...) {
    core::throw_context("patch_chunk: the file's other chunks cannot be read to rehash it");
  }
  co_return std::pair{size, hasher.finalize_hex()};
}

// The record with chunk `index` replaced by `fresh` and its rows, over
// `current`'s other chunks and shard rows (as they stand now: a repair may
// have moved one since the patch began).
core::FileRecord patched_record(const core::FileRecord& current, uint64_t index,
                                const core::ChunkRecord& fresh,
                                const std::vector<core::ShardRecord>& fresh_rows, uint64_t size,
                                const std::string& hash) {
  core::FileRecord rec = current;
  rec.inbox_path.reset();
  rec.real_size = size;
  rec.blake3_hash = hash;
  rec.chunks[index] = fresh;
  rec.shards.clear();
  for (const auto& s : current.shards) {
    if (s.chunk_id != current.chunks[index].chunk_id) rec.shards.push_back(s);
  }
  rec.shards.insert(rec.shards.end(), fresh_rows.begin(), fresh_rows.end());
  return rec;
}

std::string conflict_text(const std::string& path, const std::string& base, std::string_view why) {
  return fmt::format("patch_chunk: '{}' is not the version the patch was made for ({}): {}; "
                     "nothing changed",
                     path, base, why);
}

}  // namespace

awaitable<std::string> patch_chunk(Pipeline& pipe, core::Bytes data, std::string virtual_path,
                                   uint64_t chunk_index, std::optional<std::string> base_hash) {
  const Deps& deps = pipe.deps();
  const Config config = deps.config.snapshot();
  const size_t k = config.erasure.data_shards, m = config.erasure.parity_shards;
  // The row is read with the record: the record is written back only over it.
  std::optional<int64_t> row;
  core::FileRecord old;
  std::exception_ptr missing;
  try {
    auto get = [&virtual_path](core::Manifest& mf) {
      auto rec = mf.get_file(virtual_path);
      return std::pair{mf.row_id(virtual_path), std::move(rec)};
    };
    std::tie(row, old) = co_await deps.databases.with_manifest(std::move(get));
  } catch (...) {
    missing = std::current_exception();
  }
  if (missing && base_hash) {
    throw PatchConflict(conflict_text(virtual_path, *base_hash, "no such file is stored"));
  }
  if (missing) {
    try {
      std::rethrow_exception(missing);
    } catch (...) {
      core::throw_context(fmt::format("patch_chunk: file not found: {}", virtual_path));
    }
  }
  if (base_hash && old.blake3_hash != *base_hash) {
    throw PatchConflict(conflict_text(
        virtual_path, *base_hash,
        old.inbox_path ? "it is still queued for upload"
                       : fmt::format("the stored version is {}", old.blake3_hash)));
  }
  if (chunk_index >= old.chunks.size()) {
    throw PipelineError(fmt::format("patch_chunk: chunk index {} out of range (file has {})",
                                    chunk_index, old.chunks.size()));
  }
  check_slice(old, chunk_index, data.size());
  const core::ChunkRecord replaced = old.chunks[chunk_index];
  auto key = copy_session_key(pipe);
  if (!key) throw NodeLocked("No session key set");

  ReadContext ctx(pipe, *key);
  const auto digest = co_await patched_digest(ctx, old, chunk_index, data);
  const uint64_t new_size = digest.first;
  const std::string new_hash = digest.second;

  auto encode = [&data, &key, k, m, offset = replaced.chunk_offset] {
    return encode_patch(data, *key, k, m, offset);
  };
  NewChunk fresh = co_await run_on(pipe.executor(), std::move(encode));
  auto& store = pipe.store();
  auto cache = [&store, &fresh]() -> std::string {
    try {
      store.store_local_chunk(fresh.record.chunk_id, fresh.ciphertext, kCacheDurability);
      return {};
    } catch (const std::exception& e) {
      return e.what();
    }
  };
  const std::string cache_failure = co_await run_on(pipe.blocking(), std::move(cache));
  if (!cache_failure.empty()) {
    logger(kTargetDaemon)->warn("patch_chunk: failed to cache local chunk: {}", cache_failure);
  }

  const Targets targets = co_await build_targets(pipe, false, 0);
  PlacedChunk placed;
  std::vector<ChunkToPlace> one{{fresh.record.chunk_id, &fresh.shards, &placed, m, chunk_index}};
  auto place = place_chunks(pipe, targets, std::move(one), PlaceStyle::Patch);
  co_await std::move(place);
  emit(placed.log);
  // What this call keeps here, dropped again when its record is not written.
  core::FileRecord unrecorded;
  unrecorded.chunks = {fresh.record};
  unrecorded.shards = placed.rows;
  if (placed.error) {
    co_await drop_unrecorded(pipe, unrecorded);
    std::rethrow_exception(placed.error);
  }

  // Written only while the path's row is still the one read (ids are never
  // reused): a push, queue, patch, rename or removal meanwhile stands, and
  // is never mixed with this patch's bytes or brought back under the old path.
  std::optional<core::FileRecord> current;
  std::exception_ptr failure;
  try {
    auto write = [&](core::Manifest& mf) -> std::optional<core::FileRecord> {
      if (mf.row_id(virtual_path) != row) return std::nullopt;
      core::FileRecord now = mf.get_file(virtual_path);
      const auto rec = patched_record(now, chunk_index, fresh.record, placed.rows, new_size, new_hash);
      if (!mf.record_upload_over(rec, row)) return std::nullopt;
      return now;
    };
    current = co_await deps.databases.with_manifest(std::move(write));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure || !current) co_await drop_unrecorded(pipe, unrecorded);
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (...) {
      core::throw_context("patch_chunk: updating manifest");
    }
  }
  if (!current) {
    throw PatchConflict(conflict_text(virtual_path, base_hash.value_or(old.blake3_hash),
                                      "it was replaced, renamed or removed during the patch"));
  }
  // The replaced chunk's copies here go now (its cached chunk with them);
  // its holders are asked by the caller's release at the peers.
  co_await give_back_released(pipe);
  co_await update_local_usage(deps.databases, pipe.store(), pipe.blocking());
  co_return new_hash;
}

}  // namespace morvane::daemon::pipeline
