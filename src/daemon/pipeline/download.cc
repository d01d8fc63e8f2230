// The download pipeline: chunks read a window at a time, written in order to
// a temporary file while hashed; the destination is replaced only when the
// whole file's hash matches the record.
#include <fmt/format.h>

#include <numeric>

#include "core/crypto/crypto.h"
#include "daemon/logging/logging.h"
#include "daemon/pipeline/pipeline_internal.h"
#include "daemon/pipeline/transfer_paths.h"

namespace morvane::daemon::pipeline {

using namespace detail;

namespace {

constexpr const char* kNoKeyPull =
    "No session key set — run 'morvane mount' or provide a passphrase before pull";

// The destination being written; its first failure is kept and reported
// only after the content checks, which come first.
struct Output {
  Output(core::env::Env& e, std::string d) : env(e), dest(std::move(d)) {}
  core::env::Env& env;
  std::string dest;
  std::unique_ptr<TransferDestination> file;
  std::exception_ptr error;

  void fail(const std::string& context) {
    error = core::nest_context(std::current_exception(), fmt::format("{} {}", context, dest));
    file.reset();
  }
  // Runs on the blocking pool.
  void open(const char* context) {
    try {
      file = std::make_unique<TransferDestination>(create_transfer_destination(env, dest, true));
    } catch (...) {
      fail(context);
    }
  }
  void write(core::ByteView data) {
    if (!file) return;
    try {
      file->file().write_all(data);
    } catch (...) {
      fail("Writing to");
    }
  }
  void commit(const char* context) {
    if (error) std::rethrow_exception(error);
    try {
      file->commit();
    } catch (...) {
      core::throw_context(fmt::format("{} {}", context, dest));
    }
  }
};

// A queued file: its inbox copy, unchanged, with no key and no hash check.
awaitable<std::string> copy_queued(core::env::Env& env, asio::any_io_executor blocking, const std::string& inbox_path,
                                   const std::string& dest) {
  auto job = [&env, &inbox_path, &dest] {
    std::unique_ptr<core::env::File> src;
    try {
      src = env.open(inbox_path, core::env::OpenOptions::read());
    } catch (...) {
      core::throw_context(fmt::format("Reading inbox file: {}", inbox_path));
    }
    Output out(env, dest);
    out.open("Writing to");
    core::Blake3Hasher hasher;
    core::Bytes buf(1 << 20);
    for (;;) {
      size_t n = 0;
      try {
        n = read_full(*src, buf);
      } catch (...) {
        core::throw_context(fmt::format("Reading inbox file: {}", inbox_path));
      }
      if (n == 0) break;
      const core::ByteView piece(buf.data(), n);
      hasher.update(piece);
      out.write(piece);
    }
    out.commit("Writing to");
    return hasher.finalize_hex();
  };
  co_return co_await run_on(std::move(blocking), std::move(job));
}

}  // namespace

awaitable<std::string> pull_file(Pipeline& pipe, std::string virtual_path, std::string dest_path) {
  const Deps& deps = pipe.deps();
  core::FileRecord rec;
  try {
    auto get = [&virtual_path](core::Manifest& m) { return m.get_file(virtual_path); };
    rec = co_await deps.databases.with_manifest(std::move(get));
  } catch (const core::ManifestError& e) {
    if (e.kind() != core::ManifestError::Kind::NotFound) throw;
    throw FileNotStored(fmt::format("File not found in manifest: {}", virtual_path));
  }
  co_return co_await pull_record(pipe, std::move(rec), std::move(dest_path));
}

awaitable<std::string> pull_record(Pipeline& pipe, core::FileRecord rec, std::string dest_path) {
  const Deps& deps = pipe.deps();
  const std::string& virtual_path = rec.virtual_path;
  if (rec.inbox_path) co_return co_await copy_queued(deps.env, pipe.blocking(), *rec.inbox_path, dest_path);

  auto key = copy_session_key(pipe);
  if (!key) throw NodeLocked(kNoKeyPull);

  // The destination is opened with the first chunk's write and replaced with
  // the last one's, once the whole file's hash matches: a small file is one
  // job on the blocking pool, not three.
  Output out(deps.env, dest_path);
  core::Blake3Hasher hasher;
  std::optional<std::string> hash;
  auto finish = [&out, &hasher, &hash, &rec] {
    hash = hasher.finalize_hex();
    if (*hash == rec.blake3_hash) out.commit("Opening");
  };
  uint64_t written = 0;
  size_t taken = 0;
  // The next chunk's plain bytes, cut at the recorded size; whether it is
  // the first and the last.
  struct Piece {
    core::ByteView bytes;
    bool first, last;
  };
  auto next_piece = [&](const core::Bytes& plain) {
    const uint64_t room = rec.real_size > written ? rec.real_size - written : 0;
    const core::ByteView bytes(plain.data(), std::min<uint64_t>(plain.size(), room));
    written += bytes.size();
    const bool first = taken == 0;
    const bool last = ++taken == rec.chunks.size();
    return Piece{bytes, first, last};
  };
  auto write_small = [&hasher, &out, &finish](const Piece& p) {
    if (p.first) out.open("Opening");
    hasher.update(p.bytes);
    out.write(p.bytes);
    if (p.last) finish();
  };
  if (rec.chunks.size() == 1 && rec.chunks[0].ciphertext_size <= kOneJobChunkBytes) {
    // A file of one small chunk that the cache serves is read, opened and
    // written in one job: each further job, and the reading machinery's
    // own tasks, cost a pull of a 4 KiB file a fifth of its time. Anything
    // else leaves it to the general road below, which reads it again and
    // reports or repairs what it finds.
    auto& store = pipe.store();
    auto one_job = [&]() {
      auto plain = open_cached_small_chunk(store, rec.chunks[0], *key);
      if (!plain) return;
      write_small(next_piece(*plain));
    };
    co_await run_on(pipe.blocking(), std::move(one_job));
  }
  auto take = [&](core::Bytes& plain) -> awaitable<void> {
    const Piece piece = next_piece(plain);
    if (piece.bytes.size() <= kOneJobChunkBytes) {
      auto job = [&write_small, piece] { write_small(piece); };
      co_await run_on(pipe.blocking(), std::move(job));
      co_return;
    }
    // A large chunk is hashed while it is written: the two in turn made
    // the one stage of a pull that runs a chunk at a time twice as long.
    auto write = [&out, piece] {
      if (piece.first) out.open("Opening");
      out.write(piece.bytes);
    };
    auto digest = [&hasher, piece] { hasher.update(piece.bytes); };
    auto writing = run_on(pipe.blocking(), std::move(write));
    auto hashing = run_on(pipe.executor(), std::move(digest));
    co_await both(std::move(writing), std::move(hashing));
    if (piece.last) co_await run_on(pipe.blocking(), finish);
  };
  if (taken < rec.chunks.size()) {
    if (rec.shards.empty()) {
      // A held version names no shards: where they are is looked up now.
      std::vector<std::string> chunks;
      for (const auto& c : rec.chunks) chunks.push_back(c.chunk_id);
      auto locate = [chunks = std::move(chunks)](core::Manifest& m) { return m.known_copies(chunks); };
      rec.shards = co_await deps.databases.with_manifest(std::move(locate));
    }
    ReadContext ctx(pipe, *key);
    std::vector<size_t> all(rec.chunks.size());
    std::iota(all.begin(), all.end(), size_t{0});
    std::optional<std::string> unreadable;
    try {
      co_await read_chunks_in_order(ctx, rec, std::move(all), take);
    } catch (const NotRebuildable& e) {
      unreadable = e.what();
    }
    if (unreadable) throw NotRebuildable(fmt::format("Cannot rebuild '{}': {}", virtual_path, *unreadable));
  }
  if (!hash) {
    // No chunk: an empty file.
    auto empty = [&out, &finish] {
      out.open("Opening");
      finish();
    };
    co_await run_on(pipe.blocking(), std::move(empty));
  }
  if (*hash != rec.blake3_hash) {
    throw PipelineError(fmt::format("Hash mismatch: expected {}, got {}", rec.blake3_hash, *hash));
  }
  logger(kTargetDaemon)->debug("Downloaded '{}' to {} ({} bytes)", virtual_path, dest_path, written);
  co_return *hash;
}

}  // namespace morvane::daemon::pipeline
