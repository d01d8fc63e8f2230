// The upload pipeline: the call reads and hashes the file in file order and
// hands each chunk to a task of its own that seals it on the pipeline's
// threads, caches it and sends its shards; the call records the chunks in
// file order as they finish. A bounded number of chunks is on its way at
// once, so a slow shard of one chunk holds up neither the reading nor the
// sealing of the next ones, and memory stays bounded by that number.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>
#include <memory>
#include <tuple>

#include <boost/asio/detached.hpp>

#include "core/check.h"
#include "core/chunk/chunk_seal.h"
#include "core/chunk/chunking.h"
#include "core/crypto/crypto.h"
#include "core/erasure/erasure.h"
#include "daemon/logging/logging.h"
#include "daemon/pipeline/local_usage.h"
#include "daemon/pipeline/pipeline_internal.h"
#include "daemon/pipeline/transfer_paths.h"

namespace morvane::daemon::pipeline {

using namespace detail;

namespace {

constexpr const char* kNoKeyPush =
    "No session key set — run 'morvane mount' or provide a passphrase before push";
constexpr size_t kNoFailure = std::numeric_limits<size_t>::max();
// How many windows of chunks may wait, placed, for a slower one before them.
constexpr size_t kWaitingBehind = 4;
// Queued files of a batch opened side by side.
constexpr size_t kOpensAtOnce = 16;
// Queued files uploaded together and recorded in one manifest transaction.
constexpr size_t kQueuedBatch = 64;

// Everything one upload call shares with its chunk tasks.
struct Upload {
  Upload(Pipeline& p, std::string path) : pipe(p), local_path(std::move(path)) {}
  Pipeline& pipe;
  std::string local_path;
  TransferSource source;
  size_t k = 0, m = 0, chunk_size = 0;
  core::SecretKey key;
  core::Blake3Hasher hasher;
  uint64_t read_total = 0;
  // The first chunk known to fail: later chunks are not placed any more.
  std::atomic<size_t> first_failure{kNoFailure};
  std::optional<Notify> finished;  // a chunk task has ended
  // A file of a batch: its log lines wait here for the file's turn.
  LogLines* held = nullptr;
  // Deferred: what it keeps here is durable with the batch's sync group.
  core::env::Durability durability = core::env::Durability::Synced;

  void log(const LogLines& lines) {
    if (held == nullptr) {
      emit(lines);
    } else {
      held->insert(held->end(), lines.begin(), lines.end());
    }
  }

  void note_failure(size_t index) {
    size_t seen = first_failure.load();
    while (index < seen && !first_failure.compare_exchange_weak(seen, index)) {
    }
  }
};

// One chunk on its way: read and hashed by the call, then sealed, cached
// and placed by its task.
struct Slot {
  size_t index = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
  // The chunk's bytes (`size` of them), never zero-filled before the read.
  std::unique_ptr<uint8_t[]> plain;
  std::optional<core::SealedChunk> sealed;
  std::string cache_failure;  // empty when cached
  PlacedChunk placed;
  std::exception_ptr error;  // a read or seal error: the call ends at this chunk
  std::atomic<bool> done{false};
};

// Reads the next chunk into `s`, hashing it. False once the file has no
// bytes after it, or when the read failed (the error is then in `s`); `s`
// holds no chunk when the file ended before it.
bool read_next(Upload& up, Slot& s) {
  try {
    auto buf = std::make_unique_for_overwrite<uint8_t[]>(up.chunk_size);
    const size_t got = read_full(*up.source.file, std::span(buf.get(), up.chunk_size));
    if (got == 0) return false;
    up.hasher.update(core::ByteView(buf.get(), got));
    s.offset = up.read_total;
    s.size = got;
    up.read_total += got;
    s.plain = std::move(buf);
    return got == up.chunk_size;
  } catch (...) {
    s.error = core::nest_context(std::current_exception(), fmt::format("Reading {}", up.local_path));
    return false;
  }
}

core::SealedChunk seal_one(core::ByteView plain, const core::SecretKey& key, size_t k,
                           size_t m) {
  try {
    return core::seal_chunk(plain, key.get(), k, m);
  } catch (const core::CompressError&) {
    core::throw_context("Chunking file");
  } catch (const core::CryptoError&) {
    core::throw_context("AES-GCM encryption");
  } catch (const core::ErasureError&) {
    core::throw_context("Erasure encoding");
  }
}

// The whole ciphertext of a sealed chunk: its data shards, unpadded.
core::Bytes ciphertext_of(const core::SealedChunk& c, size_t k) {
  core::Bytes out;
  out.reserve(c.encrypted_size);
  for (size_t i = 0; i < k && out.size() < c.encrypted_size; ++i) {
    const size_t take = std::min(c.shards[i].size(), c.encrypted_size - out.size());
    out.insert(out.end(), c.shards[i].begin(), c.shards[i].begin() + take);
  }
  return out;
}

awaitable<void> cache_chunk(Upload& up, Slot& s) {
  const auto& c = *s.sealed;
  auto job = [&up, &c] {
    const core::Bytes ct = ciphertext_of(c, up.k);
    try {
      up.pipe.store().store_local_chunk(c.chunk_id, ct, kCacheDurability);
      return std::string();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  };
  try {
    s.cache_failure = co_await run_on(up.pipe.blocking(), std::move(job));
  } catch (const std::exception& e) {
    s.cache_failure = e.what();
  }
}

awaitable<void> seal_and_place(Upload& up, const Targets& targets, Slot& s) {
  try {
    auto job = [&up, &s] { return seal_one(core::ByteView(s.plain.get(), s.size), up.key, up.k, up.m); };
    s.sealed = co_await run_on(up.pipe.executor(), std::move(job));
  } catch (...) {
    s.error = std::current_exception();
  }
  s.plain.reset();
  // A chunk after one that failed is never recorded: it is not placed.
  if (!s.error && s.index < up.first_failure.load()) {
    try {
      std::vector<ChunkToPlace> chunk{{s.sealed->chunk_id, &s.sealed->shards, &s.placed, up.m, s.index}};
      auto cache = cache_chunk(up, s);
      auto place = place_chunks(up.pipe, targets, std::move(chunk), PlaceStyle::Upload, up.durability);
      auto step = both(std::move(cache), std::move(place));
      co_await std::move(step);
    } catch (...) {
      s.error = std::current_exception();
    }
  }
  if (s.error || s.placed.error) up.note_failure(s.index);
  // Placed (or failed): the shards' bytes are no longer needed, and a chunk
  // waiting behind a slower one to be recorded holds only its rows.
  if (s.sealed) {
    for (auto& shard : s.sealed->shards) core::Bytes().swap(shard);
  }
  s.done.store(true, std::memory_order_release);
  up.finished->notify_one();
}

// Logs a finished chunk and adds its records; rethrows its error.
void commit_chunk(Upload& up, Slot& s, core::FileRecord& rec) {
  if (s.error) std::rethrow_exception(s.error);
  const auto& c = *s.sealed;
  if (!s.cache_failure.empty()) {
    up.log({{spdlog::level::warn,
             fmt::format("Failed to store local chunk {}: {}", c.chunk_id, s.cache_failure)}});
  }
  up.log(s.placed.log);
  if (s.placed.error) std::rethrow_exception(s.placed.error);
  // Each chunk starts where the one recorded before it ended: rows in any
  // other order would rebuild a different file.
  const uint64_t expected_offset =
      rec.chunks.empty() ? 0 : rec.chunks.back().chunk_offset + rec.chunks.back().original_size;
  MORVANE_CHECK(s.index == rec.chunks.size() && s.offset == expected_offset,
                "an upload's chunks are committed out of file order");
  rec.chunks.push_back({c.chunk_id, s.offset, s.size, c.is_compressed, core::to_hex(c.nonce),
                        c.encrypted_size, static_cast<uint8_t>(up.k),
                        static_cast<uint8_t>(up.m)});
  for (auto& row : s.placed.rows) rec.shards.push_back(std::move(row));
}

// Adds to `rec`, for dropping, a chunk that was not recorded and each of its
// shards as kept here: a failing chunk ends the records, but its other
// shards and the chunks still on their way were stored all the same.
// Dropping a shard that went to a peer instead is a no-op.
void add_unrecorded(const Slot& s, core::FileRecord& rec) {
  if (!s.sealed) return;
  const auto& c = *s.sealed;
  core::ChunkRecord chunk;
  chunk.chunk_id = c.chunk_id;
  rec.chunks.push_back(std::move(chunk));
  for (size_t i = 0; i < c.shards.size(); ++i) {
    const auto index = static_cast<uint8_t>(i);
    rec.shards.push_back({core::format_fragment_id(c.chunk_id, index), c.chunk_id, index,
                          std::string(core::kHolderLocal), std::nullopt});
  }
}

// Reads the file chunk by chunk, keeps at most `limit` chunks on their way
// and records them in file order. On the first failing chunk (in file order)
// it stops reading, waits for the chunk tasks still running, adds the chunks
// not recorded to `rec` for dropping and rethrows.
awaitable<void> upload_chunks(Upload& up, const Targets& targets, size_t limit,
                              core::FileRecord& rec) {
  const auto ex = co_await asio::this_coro::executor;
  up.finished.emplace(ex);
  std::deque<std::unique_ptr<Slot>> flight;
  std::exception_ptr failure;
  bool reading = true;
  size_t next_index = 0;
  // `limit` chunks at work at once; chunks done but waiting behind a slower
  // one to be recorded in file order hold no bytes and count apart, so one
  // slow shard does not stop the window (up to kWaitingBehind of them).
  auto at_work = [&flight] {
    return static_cast<size_t>(std::count_if(flight.begin(), flight.end(), [](const auto& s) {
      return !s->done.load(std::memory_order_acquire);
    }));
  };
  for (;;) {
    while (reading && !failure && at_work() < limit && flight.size() < limit * kWaitingBehind) {
      auto slot = std::make_unique<Slot>();
      slot->index = next_index++;
      auto read = [&up, s = slot.get()] { return read_next(up, *s); };
      reading = co_await run_on(up.pipe.blocking(), std::move(read));
      if (slot->error) {
        slot->done = true;
      } else if (slot->size > 0) {
        asio::co_spawn(ex, seal_and_place(up, targets, *slot), asio::detached);
      } else {
        break;
      }
      flight.push_back(std::move(slot));
    }
    while (!flight.empty() && flight.front()->done.load(std::memory_order_acquire)) {
      if (!failure) {
        try {
          commit_chunk(up, *flight.front(), rec);
        } catch (...) {
          failure = std::current_exception();
        }
      }
      if (failure) add_unrecorded(*flight.front(), rec);
      flight.pop_front();
    }
    if (flight.empty() && (failure || !reading)) break;
    if (!flight.empty()) co_await up.finished->notified();
  }
  if (failure) std::rethrow_exception(failure);
}

// Reads the rest of the file for its read errors only.
awaitable<void> drain(Upload& up) {
  auto job = [&up] {
    try {
      core::Bytes buf(1 << 20);
      while (size_t n = read_full(*up.source.file, buf)) {
        up.hasher.update(core::ByteView(buf.data(), n));
      }
    } catch (...) {
      core::throw_context(fmt::format("Reading {}", up.local_path));
    }
  };
  co_await run_on(up.pipe.blocking(), std::move(job));
}

}  // namespace

namespace detail {

awaitable<void> drop_unrecorded(Pipeline& pipe, const core::FileRecord& rec) {
  auto job = [&pipe, &rec] {
    for (const auto& s : rec.shards) {
      if (s.peer_id != core::kHolderLocal) continue;
      try {
        pipe.store().delete_shard(s.fragment_id);
      } catch (const std::exception&) {
        // dropped: an orphan file costs space only
      }
    }
    for (const auto& c : rec.chunks) {
      try {
        pipe.store().delete_local_chunk(c.chunk_id);
      } catch (const std::exception&) {
        // dropped: as above
      }
    }
  };
  co_await run_on(pipe.blocking(), std::move(job));
}

}  // namespace detail

namespace {

// What a direct upload found at its path when it began: the row it may
// replace (none when the path was free).
awaitable<std::optional<int64_t>> starting_row(Pipeline& pipe, const std::string& virtual_path) {
  auto look = [&virtual_path](core::Manifest& m) {
    return std::pair{m.row_id(virtual_path), m.unreachable_name(virtual_path, true)};
  };
  auto [row, clash] = co_await pipe.deps().databases.with_manifest(std::move(look));
  if (clash) throw PushRefused(std::move(*clash), 400);
  co_return row;
}

// Opens the file and takes the call's settings. Without a key, or with no
// way to cut chunks, the file is read through first, so an unreadable file
// is reported before either.
awaitable<void> open_upload(Pipeline& pipe, Upload& up) {
  try {
    auto open = [&up] { return open_transfer_source(up.local_path); };
    up.source = co_await run_on(up.pipe.blocking(), std::move(open));
  } catch (...) {
    core::throw_context(fmt::format("Reading {}", up.local_path));
  }
  std::tie(up.k, up.m, up.chunk_size) = pipe.deps().config.read([](const Config& c) {
    return std::tuple{c.erasure.data_shards, c.erasure.parity_shards, c.network.chunk_size_bytes};
  });
  const bool key_present = copy_session_key(pipe).has_value();
  if (!key_present || up.chunk_size == 0) co_await drain(up);
  if (up.chunk_size == 0) {
    try {
      core::split_into_chunks(core::ByteView{}, 0);
    } catch (...) {
      core::throw_context("Chunking file");
    }
  }
}

// Seals and places the opened file's chunks and fills `rec` but for its
// path; what it kept here is dropped again when it fails.
awaitable<void> place_file(Pipeline& pipe, Upload& up, const Targets& targets,
                           core::FileRecord& rec) {
  auto key = copy_session_key(pipe);
  if (!key) throw NodeLocked(kNoKeyPush);
  up.key = *key;
  std::exception_ptr failure;
  try {
    // Two windows of chunks on their way: the sealing keeps every thread
    // busy while the shards of the window before it are still travelling.
    co_await upload_chunks(up, targets, 2 * up.pipe.window(), rec);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await drop_unrecorded(up.pipe, rec);
    std::rethrow_exception(failure);
  }
  rec.real_size = up.read_total;
  rec.blake3_hash = up.hasher.finalize_hex();
  rec.upload_date = std::chrono::duration_cast<std::chrono::seconds>(
                        pipe.deps().env.now().time_since_epoch())
                        .count();
}

// A queued file's line is DEBUG: the inbox's pass counts them at INFO.
void log_uploaded(const std::string& local_path, const core::FileRecord& rec, bool queued) {
  logger(kTargetDaemon)
      ->log(queued ? spdlog::level::debug : spdlog::level::info, "Uploaded {} ({} bytes) as '{}'", local_path,
            rec.real_size, rec.virtual_path);
}

// "Inserting manifest record" over the error that kept a record out.
std::exception_ptr insert_failure(std::exception_ptr cause) {
  return core::nest_context(std::move(cause), "Inserting manifest record");
}

// One file of a batch on its way.
struct BatchItem {
  std::unique_ptr<Upload> up;
  core::FileRecord rec;
  LogLines held;
  std::exception_ptr error;
};

// A run of small files placed with their local copies unsynced, waiting for
// the one sync of the store's file system that makes them all durable.
struct PendingSync {
  std::unique_ptr<core::env::SyncGroup> group;
  size_t from = 0, to = 0;
};

// Places the small files items[from, to) with their local copies written
// unsynced, to be made durable by one sync of the store's file system
// (commit_pending) rather than two syncs for each copy: a run of small files
// keeps well over a dozen files here each.
template <class Run>
awaitable<void> place_deferred(Pipeline& pipe, std::vector<BatchItem>& items, size_t from,
                               size_t to, size_t limit, Run& run,
                               std::vector<PendingSync>& pending) {
  std::unique_ptr<core::env::SyncGroup> group;
  try {
    auto begin = [&pipe] { return pipe.store().sync_group(); };
    group = co_await run_on(pipe.blocking(), std::move(begin));
  } catch (const std::exception&) {
    // dropped: without a group each file syncs its own copies
  }
  const auto durability = group ? core::env::Durability::Deferred : core::env::Durability::Synced;
  for (size_t x = from; x < to; ++x) {
    if (!items[x].error) items[x].up->durability = durability;
  }
  co_await for_each_concurrent(to - from, limit, run);
  if (group) pending.push_back({std::move(group), from, to});
}

// Makes the deferred runs durable. A file whose copies are not fails.
awaitable<void> commit_pending(Pipeline& pipe, std::vector<BatchItem>& items,
                               std::vector<PendingSync>& pending) {
  for (PendingSync& run : pending) {
    std::exception_ptr failure;
    try {
      auto commit = [&run] { run.group->commit(); };
      co_await run_on(pipe.blocking(), std::move(commit));
      continue;
    } catch (...) {
      failure = core::nest_context(std::current_exception(), "Local shard store");
    }
    for (size_t x = run.from; x < run.to; ++x) {
      BatchItem& it = items[x];
      if (it.error) continue;
      it.error = failure;
      co_await drop_unrecorded(pipe, it.rec);
    }
  }
  pending.clear();
}

// Seals and places the opened files of a batch: files of one chunk at most
// side by side, as many at a time as keep their bytes within what one large
// file has on its way (small files: the whole run at once, so that the file
// system commits their many shard syncs together); a larger file alone with
// its own window. The runs of small files are left in `pending`, and the
// batch's placement scope in `placements`: its shards stay out of prunes
// until the caller has written their rows.
awaitable<void> place_batch(Pipeline& pipe, std::vector<BatchItem>& items,
                            std::vector<PendingSync>& pending,
                            std::shared_ptr<PlacementLedger::Scope>& placements) {
  const auto [k, m, chunk_size] = pipe.deps().config.read([](const Config& c) {
    return std::tuple{c.erasure.data_shards, c.erasure.parity_shards, c.network.chunk_size_bytes};
  });
  const Targets shared = co_await build_targets(pipe, true, k + m, m);
  placements = shared.placements;
  auto place_one = [&](size_t i) -> awaitable<void> {
    BatchItem& it = items[i];
    if (it.error) co_return;
    // Each file starts its own turn of the rotation, as a call of its own does.
    Targets targets = shared;
    targets.rotation = pipe.next_rotation();
    try {
      co_await place_file(pipe, *it.up, targets, it.rec);
    } catch (...) {
      it.error = std::current_exception();
    }
  };
  auto small = [&](size_t i) {
    return items[i].error || items[i].up->source.size <= items[i].up->chunk_size;
  };
  for (size_t i = 0; i < items.size();) {
    size_t j = i + 1;
    uint64_t largest = 1;
    if (small(i)) {
      for (j = i; j < items.size() && small(j); ++j) {
        if (!items[j].error) largest = std::max(largest, items[j].up->source.size);
      }
    }
    const uint64_t budget = uint64_t{2} * pipe.window() * chunk_size;
    const size_t limit = std::max<uint64_t>(2 * pipe.window(), budget / largest);
    auto run = [&place_one, i](size_t x) { return place_one(i + x); };
    if (j - i > 1) {
      auto placing = place_deferred(pipe, items, i, j, limit, run, pending);
      co_await std::move(placing);
    } else {
      co_await for_each_concurrent(j - i, limit, run);
    }
    i = j;
  }
}

// One batch of queued files, from its opening to its record.
struct QueuedBatch {
  std::span<QueuedUpload> files;
  std::vector<BatchItem> items;
  std::vector<PendingSync> pending;
  // Dropped with the batch, after its records: a prune meanwhile keeps the
  // shards sent for it (closing it at the end of the placing let a prune
  // between the sends and the records delete them at their holders).
  std::shared_ptr<PlacementLedger::Scope> placements;
};

// Opens and places the files of a batch; their copies here may wait in
// `pending` for their sync.
awaitable<void> place_queued(Pipeline& pipe, QueuedBatch& b) {
  b.items.resize(b.files.size());
  for (size_t i = 0; i < b.files.size(); ++i) {
    BatchItem& it = b.items[i];
    it.up = std::make_unique<Upload>(pipe, b.files[i].inbox_path);
    it.up->held = &it.held;
    it.rec.virtual_path = b.files[i].virtual_path;
  }
  // The opens side by side: each is a wait on the blocking pool.
  auto open_one = [&](size_t i) -> awaitable<void> {
    try {
      co_await open_upload(pipe, *b.items[i].up);
    } catch (...) {
      b.items[i].error = std::current_exception();
    }
  };
  co_await for_each_concurrent(b.items.size(), kOpensAtOnce, open_one);
  auto placing = place_batch(pipe, b.items, b.pending, b.placements);
  co_await std::move(placing);
}

// Makes a placed batch durable and records it, then reports each file.
awaitable<void> record_queued(Pipeline& pipe, QueuedBatch& b, const QueuedDone& done) {
  std::vector<BatchItem>& items = b.items;
  auto committing = commit_pending(pipe, items, b.pending);
  co_await std::move(committing);

  // One transaction for every file placed: one sync of the manifest for the
  // batch. Each file's shards were made durable before it (its cached
  // chunks are checked whenever they are read).
  std::vector<core::QueuedUpload> records;
  std::vector<size_t> recorded_item;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].error) continue;
    records.push_back({&items[i].rec, b.files[i].inbox_path});
    recorded_item.push_back(i);
  }
  std::vector<core::QueuedUploadResult> results(records.size());
  if (!records.empty()) {
    std::exception_ptr failure;
    try {
      auto record = [&records](core::Manifest& m) { return m.record_queued_uploads(records); };
      auto recording = pipe.deps().databases.with_manifest(std::move(record));
      results = co_await std::move(recording);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      for (auto& r : results) r.error = failure;
    }
  }
  for (size_t x = 0; x < records.size(); ++x) {
    BatchItem& it = items[recorded_item[x]];
    const core::QueuedUploadResult& r = results[x];
    if (!r.error && r.outcome == core::QueuedRecord::Recorded) continue;
    co_await drop_unrecorded(it.up->pipe, it.rec);
    if (r.error) {
      it.error = insert_failure(r.error);
    } else {
      it.error = std::make_exception_ptr(QueuedAgain(r.outcome == core::QueuedRecord::InboxUnused));
    }
  }
  for (size_t i = 0; i < items.size(); ++i) {
    b.files[i].error = items[i].error;
    if (!b.files[i].error) b.files[i].hash = items[i].rec.blake3_hash;
  }
  // Versions these records replaced give their copies here back before
  // anyone hears the files are stored.
  if (!records.empty()) co_await give_back_released(pipe);
  for (size_t i = 0; i < items.size(); ++i) {
    emit(items[i].held);
    if (!b.files[i].error) log_uploaded(b.files[i].inbox_path, items[i].rec, true);
    auto finishing = done(b.files, i);
    co_await std::move(finishing);
  }
}

}  // namespace

awaitable<void> push_queued_files(Pipeline& pipe, std::vector<QueuedUpload>& files,
                                  QueuedDone done) {
  const std::span<QueuedUpload> all(files);
  auto batch_at = [&all](size_t at) {
    auto b = std::make_unique<QueuedBatch>();
    b->files = all.subspan(at, std::min(kQueuedBatch, all.size() - at));
    return b;
  };
  if (all.empty()) co_return;
  std::unique_ptr<QueuedBatch> current = batch_at(0);
  co_await place_queued(pipe, *current);
  for (size_t at = kQueuedBatch; at < all.size(); at += kQueuedBatch) {
    // The next batch is placed while this one is synced and recorded: both
    // mostly wait on the disk. The batch being recorded holds no more than
    // its records by then, so memory stays that of one batch on its way.
    std::unique_ptr<QueuedBatch> next = batch_at(at);
    co_await both(record_queued(pipe, *current, done), place_queued(pipe, *next));
    current = std::move(next);
  }
  co_await record_queued(pipe, *current, done);
}

awaitable<std::string> push_file(Pipeline& pipe, std::string local_path, std::string virtual_path,
                                 std::optional<std::string> queued_inbox) {
  if (queued_inbox) {
    std::vector<QueuedUpload> one{{virtual_path, *queued_inbox, {}, {}}};
    auto done = [](std::span<const QueuedUpload>, size_t) -> awaitable<void> { co_return; };
    co_await push_queued_files(pipe, one, done);
    if (one[0].error) std::rethrow_exception(one[0].error);
    co_await update_local_usage(pipe.deps().databases, pipe.store(), pipe.blocking());
    co_return one[0].hash;
  }
  const std::optional<int64_t> started_from = co_await starting_row(pipe, virtual_path);
  Upload up(pipe, local_path);
  co_await open_upload(pipe, up);
  const Targets targets = co_await build_targets(pipe, true, up.k + up.m, up.m);
  core::FileRecord rec;
  rec.virtual_path = virtual_path;
  co_await place_file(pipe, up, targets, rec);

  std::optional<std::string> refused, superseded;
  std::exception_ptr failure;
  try {
    auto insert = [&rec, &superseded, started_from](core::Manifest& m) {
      // Written meanwhile (queued, pushed, renamed or removed): the newer
      // entry stands. Entries made meanwhile may also have put the name out
      // of the mount's reach.
      auto r = m.unreachable_name(rec.virtual_path, true);
      if (r) return r;
      // A version still queued there is replaced: its staging file goes.
      superseded = m.queued_inbox(rec.virtual_path);
      if (!m.record_upload_over(rec, started_from)) {
        superseded.reset();
        r = fmt::format("{} changed during the upload; the newer entry stands", rec.virtual_path);
      }
      return r;
    };
    refused = co_await pipe.deps().databases.with_manifest(std::move(insert));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await drop_unrecorded(up.pipe, rec);
    std::rethrow_exception(insert_failure(failure));
  }
  if (refused) {
    co_await drop_unrecorded(up.pipe, rec);
    throw PushRefused(std::move(*refused), 409);
  }
  if (superseded) {
    auto drop = [&env = pipe.deps().env, &superseded] { remove_staging_file(env, *superseded); };
    co_await run_on(pipe.blocking(), std::move(drop));
  }
  co_await give_back_released(pipe);
  co_await update_local_usage(pipe.deps().databases, pipe.store(), pipe.blocking());
  log_uploaded(local_path, rec, false);
  co_return rec.blake3_hash;
}

}  // namespace morvane::daemon::pipeline
