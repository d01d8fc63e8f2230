// The upload pipeline: read and hash in file order, seal a window of chunks
// in parallel, place their shards while the next window is read and sealed.
#include <fmt/format.h>

#include <tuple>

#include "core/chunk_seal.h"
#include "core/chunking.h"
#include "core/crypto.h"
#include "core/erasure.h"
#include "daemon/logging/logging.h"
#include "daemon/node/app_state.h"
#include "daemon/pipeline/local_usage.h"
#include "daemon/pipeline/pipeline_internal.h"
#include "daemon/pipeline/transfer_paths.h"

namespace morvane::daemon::pipeline {

using namespace detail;

namespace {

constexpr const char* kNoKeyPush =
    "No session key set — run 'morvane mount' or provide a passphrase before push";

// Everything one upload call carries from window to window.
struct Upload {
  Upload(AppState& s, std::string path)
      : state(s), pipe(s.pipeline.get()), local_path(std::move(path)) {}
  AppState& state;
  Pipeline& pipe;
  std::string local_path;
  TransferSource source;
  size_t k = 0, m = 0, chunk_size = 0;
  core::SecretKey key;
  core::Blake3Hasher hasher;
  uint64_t read_total = 0;
};

// One window of chunks: sealed in file order up to the first failure.
struct Window {
  std::vector<uint64_t> offsets;
  std::vector<uint64_t> sizes;
  std::vector<core::SealedChunk> sealed;
  std::exception_ptr error;  // ends the call once the chunks before it are placed
  bool end = false;          // the file has no more bytes
};

// Reads up to `count` chunks (fewer at the end of the file), hashing them.
// A read error keeps the whole chunks read before it.
std::vector<core::Bytes> read_chunks_of(Upload& up, size_t count, Window& w) {
  std::vector<core::Bytes> plains;
  try {
    while (plains.size() < count) {
      core::Bytes buf(up.chunk_size);
      const size_t got = read_full(*up.source.file, buf);
      if (got == 0) {
        w.end = true;
        break;
      }
      buf.resize(got);
      up.hasher.update(buf);
      w.offsets.push_back(up.read_total);
      w.sizes.push_back(got);
      up.read_total += got;
      plains.push_back(std::move(buf));
      if (got < up.chunk_size) {
        w.end = true;
        break;
      }
    }
  } catch (...) {
    try {
      core::throw_context(fmt::format("Reading {}", up.local_path));
    } catch (...) {
      w.error = std::current_exception();
    }
  }
  return plains;
}

core::SealedChunk seal_one(const core::Bytes& plain, const core::SecretKey& key, size_t k,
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

awaitable<void> read_and_seal(Upload& up, Window& w) {
  try {
    auto read = [&up, &w, count = up.pipe.window()] { return read_chunks_of(up, count, w); };
    std::vector<core::Bytes> plains = co_await run_blocking(std::move(read));
    std::vector<std::optional<core::SealedChunk>> sealed(plains.size());
    std::vector<std::exception_ptr> errors(plains.size());
    auto seal = [&](size_t i) -> awaitable<void> {
      auto job = [&up, &plains, i] { return seal_one(plains[i], up.key, up.k, up.m); };
      try {
        sealed[i] = co_await run_on(up.pipe.executor(), std::move(job));
      } catch (...) {
        errors[i] = std::current_exception();
      }
      core::Bytes().swap(plains[i]);
    };
    co_await for_each_concurrent(plains.size(), plains.size(), seal);
    for (size_t i = 0; i < sealed.size(); ++i) {
      if (errors[i]) {
        w.error = errors[i];
        w.offsets.resize(i);
        w.sizes.resize(i);
        break;
      }
      w.sealed.push_back(std::move(*sealed[i]));
    }
  } catch (...) {
    w.error = std::current_exception();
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

struct Placed {
  std::vector<std::string> cache_failures;  // per chunk, empty when cached
  std::vector<PlacedChunk> chunks;
};

awaitable<void> cache_chunks(Upload& up, const Window& w, Placed& p) {
  auto cache_one = [&](size_t i) -> awaitable<void> {
    const auto& c = w.sealed[i];
    auto job = [&up, &c] {
      const core::Bytes ct = ciphertext_of(c, up.k);
      try {
        up.pipe.store().store_local_chunk(c.chunk_id, ct);
        return std::string();
      } catch (const std::exception& e) {
        return std::string(e.what());
      }
    };
    try {
      p.cache_failures[i] = co_await run_blocking(std::move(job));
    } catch (const std::exception& e) {
      p.cache_failures[i] = e.what();
    }
  };
  co_await for_each_concurrent(w.sealed.size(), w.sealed.size(), cache_one);
}

awaitable<void> place_window(Upload& up, const Targets& targets, const Window& w, Placed& p) {
  p.cache_failures.assign(w.sealed.size(), {});
  p.chunks.assign(w.sealed.size(), {});
  std::vector<ChunkToPlace> chunks;
  for (size_t i = 0; i < w.sealed.size(); ++i) {
    chunks.push_back({w.sealed[i].chunk_id, &w.sealed[i].shards, &p.chunks[i]});
  }
  auto cache = cache_chunks(up, w, p);
  auto place = place_chunks(up.state, up.pipe, targets, std::move(chunks), PlaceStyle::Upload);
  auto step = both(std::move(cache), std::move(place));
  co_await std::move(step);
}

// Logs a placed window in file order and adds its records; rethrows the
// first error.
void commit_window(Upload& up, const Window& w, Placed& p, core::FileRecord& rec) {
  auto log = logger(kTargetDaemon);
  for (size_t i = 0; i < w.sealed.size(); ++i) {
    const auto& c = w.sealed[i];
    if (!p.cache_failures[i].empty()) {
      log->warn("Failed to store local chunk {}: {}", c.chunk_id, p.cache_failures[i]);
    }
    emit(p.chunks[i].log);
    if (p.chunks[i].error) std::rethrow_exception(p.chunks[i].error);
    rec.chunks.push_back({c.chunk_id, w.offsets[i], w.sizes[i], c.is_compressed,
                          core::to_hex(c.nonce), c.encrypted_size, static_cast<uint8_t>(up.k),
                          static_cast<uint8_t>(up.m)});
    for (auto& row : p.chunks[i].rows) rec.shards.push_back(std::move(row));
  }
  if (w.error) std::rethrow_exception(w.error);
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
  co_await run_blocking(std::move(job));
}

// Drops what an upload that was not recorded left on this node: its locally
// kept shards and its cache entries (fresh chunk ids, no one else's).
// Shards it sent to peers are unrecorded, so prunes remove them.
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
  co_await run_blocking(std::move(job));
}

// Adds to `rec`, for dropping, every chunk of a window that failed part-way
// and each of its shards as kept here: a failing chunk ends the window's
// records, but its other shards and the later chunks were stored all the
// same. Dropping a shard that went to a peer instead is a no-op.
void add_whole_window(const Window& w, core::FileRecord& rec) {
  for (const auto& c : w.sealed) {
    rec.chunks.push_back({.chunk_id = c.chunk_id});
    for (size_t s = 0; s < c.shards.size(); ++s) {
      const auto index = static_cast<uint8_t>(s);
      rec.shards.push_back({core::format_fragment_id(c.chunk_id, index), c.chunk_id, index,
                            std::string(core::kHolderLocal), std::nullopt});
    }
  }
}

}  // namespace

awaitable<std::string> push_file(AppState& state, std::string local_path, std::string virtual_path,
                                 std::optional<std::string> queued_inbox) {
  Upload up(state, local_path);
  try {
    auto open = [&local_path] { return open_transfer_source(local_path); };
    up.source = co_await run_blocking(std::move(open));
  } catch (...) {
    core::throw_context(fmt::format("Reading {}", local_path));
  }
  std::tie(up.k, up.m, up.chunk_size) = state.config().read([](const Config& c) {
    return std::tuple{c.erasure.data_shards, c.erasure.parity_shards, c.network.chunk_size_bytes};
  });
  // Without a key, or with no way to cut chunks, the call fails after the
  // whole file was read, so an unreadable file is reported first.
  const bool key_present = copy_session_key(state).has_value();
  if (!key_present || up.chunk_size == 0) co_await drain(up);
  if (up.chunk_size == 0) {
    try {
      core::split_into_chunks(core::ByteView{}, 0);
    } catch (...) {
      core::throw_context("Chunking file");
    }
  }

  const Targets targets = co_await build_targets(state, true, up.k + up.m);
  auto key = copy_session_key(state);
  if (!key) throw PipelineError(kNoKeyPush);
  up.key = *key;

  core::FileRecord rec;
  rec.virtual_path = virtual_path;
  auto current = std::make_unique<Window>();
  std::exception_ptr failure;
  try {
    co_await read_and_seal(up, *current);
    for (;;) {
      const bool more = !current->end && !current->error;
      auto next = std::make_unique<Window>();
      Placed placed;
      auto place = place_window(up, targets, *current, placed);
      if (more) {
        auto read = read_and_seal(up, *next);
        auto step = both(std::move(place), std::move(read));
        co_await std::move(step);
      } else {
        co_await std::move(place);
      }
      commit_window(up, *current, placed, rec);
      if (!more) break;
      current = std::move(next);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    add_whole_window(*current, rec);
    co_await drop_unrecorded(up.pipe, rec);
    std::rethrow_exception(failure);
  }
  rec.real_size = up.read_total;
  rec.blake3_hash = up.hasher.finalize_hex();
  rec.upload_date = std::chrono::duration_cast<std::chrono::seconds>(
                        state.env().now().time_since_epoch())
                        .count();
  core::QueuedRecord outcome = core::QueuedRecord::Recorded;
  try {
    auto insert = [&rec, &queued_inbox](core::Manifest& m) {
      if (queued_inbox) return m.record_queued_upload(rec, *queued_inbox);
      m.insert_file(rec);
      return core::QueuedRecord::Recorded;
    };
    outcome = co_await state.databases().with_manifest(std::move(insert));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await drop_unrecorded(up.pipe, rec);
    try {
      std::rethrow_exception(failure);
    } catch (...) {
      core::throw_context("Inserting manifest record");
    }
  }
  if (outcome != core::QueuedRecord::Recorded) {
    co_await drop_unrecorded(up.pipe, rec);
    throw QueuedAgain(outcome == core::QueuedRecord::InboxUnused);
  }
  co_await update_local_usage(state);
  logger(kTargetDaemon)
      ->info("Uploaded {} ({} bytes) as '{}'", local_path, rec.real_size, virtual_path);
  co_return rec.blake3_hash;
}

}  // namespace morvane::daemon::pipeline
