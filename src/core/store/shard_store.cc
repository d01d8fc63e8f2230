#include "core/store/shard_store.h"

#include <fmt/format.h>

#include <cerrno>
#include <exception>
#include <algorithm>
#include <memory>
#include <map>
#include <optional>
#include <set>

#include "core/bytes.h"
#include "core/paths.h"

namespace morvane::core {

namespace fs = std::filesystem;

// ---- errors ----

StoreError StoreError::io(const std::system_error& e) {
  return StoreError(Kind::Io, fmt::format("I/O error: {}", e.code().message()),
                    e.code().message());
}
StoreError StoreError::not_found(std::string id) {
  return StoreError(Kind::NotFound, "Shard not found: " + id, id);
}
StoreError StoreError::invalid_id(std::string reason) {
  return StoreError(Kind::InvalidId, "Invalid fragment ID: " + reason, reason);
}

std::string StoreError::debug() const {
  switch (kind_) {
    case Kind::Io: return fmt::format("Io({:?})", payload_);
    case Kind::NotFound: return fmt::format("NotFound({:?})", payload_);
    case Kind::InvalidId: return fmt::format("InvalidId({:?})", payload_);
  }
  return "StoreError";
}

std::string store_error_to_string(const StoreError& e) { return e.what(); }

// ---- files ----

namespace {

[[noreturn]] void throw_io(int err, const std::string& what) {
  try {
    throw std::system_error(err, std::generic_category(), what);
  } catch (const std::system_error& e) {
    std::throw_with_nested(StoreError::io(e));
  }
}

// Runs an Env step, wrapping a failure as StoreError::Io with `what`.
template <class F>
auto io_step(const std::string& what, F&& f) {
  try {
    return f();
  } catch (const std::system_error& e) {
    throw_io(e.code().value(), what);
  }
}

// Chunk ids come from the manifest, which may have been restored from
// elsewhere: check them the same way before they name a file.
void check_chunk_id(std::string_view id) {
  if (id.empty() || id.size() > 200)
    throw StoreError::invalid_id(fmt::format("chunk_id length invalid: {}", id.size()));
  for (char c : id) {
    if (!is_hex_digit(c))
      throw StoreError::invalid_id(fmt::format("chunk_id contains illegal characters: {}", id));
  }
}

void check_snapshot_peer_id(std::string_view id) {
  bool ok = !id.empty() && id.size() <= 128;
  for (char c : id) ok = ok && is_hex_digit(c);
  if (!ok)
    throw StoreError::invalid_id(fmt::format("invalid peer_id for manifest snapshot: {}", id));
}

}  // namespace

// Replaces the file as a whole: a fresh file beside it, synced, renamed over
// the old one and the directory synced, so a failed or interrupted write
// leaves the previous contents (or nothing) in place, never a short file.
// Links and non-regular files in the way are refused. A directory it makes
// is durable at once whatever the write's durability: a synced write may
// land in a directory that a deferred one made, and must not lose its entry
// with it. The directory is made only when the write finds it missing: the
// store has few directories, and trying to make one on every write cost
// each write two system calls.
std::optional<uint64_t> ShardStore::put(const fs::path& file, ByteView data, env::Durability durability) {
  const auto info = io_step("reading status of " + file.string(), [&] { return env_.stat(file); });
  if (info && info->type != env::FileInfo::Type::Regular)
    throw_io(info->type == env::FileInfo::Type::Symlink ? ELOOP : EISDIR, "opening " + file.string());
  auto replace = [&] { env_.replace_file(file, as_chars(data), 0600, durability); };
  if (!info) {
    try {
      replace();
      return std::nullopt;
    } catch (const std::system_error& e) {
      if (e.code() != std::errc::no_such_file_or_directory && e.code() != std::errc::not_a_directory)
        throw_io(e.code().value(), "replacing " + file.string());
    }
    // The figures count the directories made: the file's own, and the one
    // above it when this is its first file. Only the call whose mkdir made
    // a directory counts it: stores of one chunk's shards race into the same
    // new directory.
    const fs::path dir = file.parent_path();
    bool made_dir = false;
    bool made_root = false;
    io_step("creating " + dir.string(), [&] {
      const fs::path root = dir.parent_path();
      if (!env_.stat(root, true)) {
        env_.create_dirs(root.parent_path());
        made_root = env_.create_dir(root, 0777);
        if (made_root) env_.sync_dir(root.parent_path());
      }
      made_dir = env_.create_dir(dir, 0777);
      if (made_dir) env_.sync_dir(root);
    });
    if (usage_) {
      if (made_dir) {
        usage_->dir_made();
        usage_->changed(dir.parent_path().string());
      }
      if (made_root) {
        usage_->dir_made();
        usage_->changed(dir.parent_path().string());
      }
    }
    io_step("replacing " + file.string(), replace);
    return std::nullopt;
  }
  io_step("replacing " + file.string(), replace);
  return info->size;
}

std::optional<uint64_t> ShardStore::remove_sized(const fs::path& file) {
  std::optional<uint64_t> size;
  if (usage_) {
    try {
      if (auto info = env_.stat(file); info && info->type == env::FileInfo::Type::Regular) size = info->size;
    } catch (const std::system_error&) {
      // dropped: the removal below reports what is wrong
    }
  }
  if (!remove_file(file)) return std::nullopt;
  return size.value_or(0);
}

// Removes cached chunks the bound gave up; the figures no longer count them.
// The caller holds the change guard.
void ShardStore::evict_chunks(const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    try {
      const fs::path file = layout_.local_chunk_path(id);
      if (usage_) usage_->changed(file.parent_path().string());
      if (remove_file(file)) emit("Evicted local chunk {}", id);
    } catch (const StoreError&) {
      // dropped: the file stays until the next sweep counts and evicts it
    }
  }
}

std::unique_ptr<env::SyncGroup> ShardStore::sync_group() {
  const fs::path dir = layout_.chunks_dir();
  io_step("creating " + dir.string(), [&] { env_.create_dirs(dir); });
  return io_step("opening " + dir.string(), [&] { return env_.begin_sync_group(dir); });
}

// Opens a stored file for reading: a missing file is NotFound with `id`;
// symbolic links and non-regular files (a FIFO included, without blocking)
// are refused.
std::unique_ptr<env::File> ShardStore::open_stored(const fs::path& file, std::string_view id) {
  try {
    // The daemon's own files: reading them (a check, a peer's challenge)
    // need not write their inodes.
    env::OpenOptions o = env::OpenOptions::read();
    o.no_atime = true;
    return env_.open(file, o);
  } catch (const std::system_error& e) {
    std::optional<env::FileInfo> probe;
    try {
      probe = env_.stat(file);
    } catch (const std::system_error&) {
      // dropped: a name whose status cannot be read counts as missing
    }
    if (!probe) throw StoreError::not_found(std::string(id));
    throw_io(e.code().value(), "opening " + file.string());
  }
}

namespace {

// The size of a stored file just opened: the one its open saw, else asked.
// Stored files are replaced whole, never written in place.
uint64_t stored_size(env::File& f, const fs::path& file) {
  if (const auto opened = f.size_at_open()) return *opened;
  return io_step("reading status of " + file.string(), [&] { return f.size(); });
}

// Reads `length` bytes from `offset` (fewer at the end of the file).
Bytes read_range(env::File& f, const fs::path& file, uint64_t offset, uint64_t length) {
  Bytes out(length);
  const size_t n = io_step("reading " + file.string(), [&] { return f.read_at(offset, out); });
  out.resize(n);
  return out;
}

}  // namespace

Bytes ShardStore::read_whole(const fs::path& file, std::string_view id) {
  auto f = open_stored(file, id);
  const uint64_t size = stored_size(*f, file);
  return read_range(*f, file, 0, size);
}

bool ShardStore::remove_file(const fs::path& file) {
  return io_step("removing " + file.string(), [&] { return env_.remove(file); });
}

void check_fragment_id(std::string_view id) {
  if (id.empty() || id.size() > 200)
    throw StoreError::invalid_id(fmt::format("fragment_id length invalid: {}", id.size()));
  for (char c : id) {
    if (!is_hex_digit(c) && c != '_')
      throw StoreError::invalid_id(fmt::format("fragment_id contains illegal characters: {}", id));
  }
}

std::shared_lock<std::shared_mutex> ShardStore::changing() const {
  return usage_ ? usage_->changing() : std::shared_lock<std::shared_mutex>();
}

void ShardStore::store_shard(std::string_view id, ByteView data, env::Durability durability,
                             ShardOwner owner) {
  check_fragment_id(id);
  const fs::path file = layout_.shard_path(id);
  const auto change = changing();
  const auto old = put(file, data, durability);
  if (usage_) {
    usage_->shard_written(owner, old ? &*old : nullptr, data.size());
    usage_->changed(file.parent_path().string(), id, owner);
  }
  emit("Stored shard {} ({} bytes) at {}", id, data.size(), file.string());
}

Bytes ShardStore::load_shard(std::string_view id) {
  check_fragment_id(id);
  Bytes b = read_whole(layout_.shard_path(id), id);
  emit("Loaded shard {} ({} bytes)", id, b.size());
  return b;
}

uint64_t ShardStore::shard_size(std::string_view id) {
  check_fragment_id(id);
  const fs::path file = layout_.shard_path(id);
  const std::string what = "reading status of " + file.string();
  const auto info = io_step(what, [&] { return env_.stat(file, true); });
  if (!info) throw_io(ENOENT, what);
  return info->size;
}

void ShardStore::delete_shard(std::string_view id, ShardOwner owner) {
  check_fragment_id(id);
  const fs::path file = layout_.shard_path(id);
  const auto change = changing();
  const auto removed = remove_sized(file);
  if (!removed) return;
  if (usage_) {
    usage_->shard_removed(owner, *removed);
    usage_->changed(file.parent_path().string(), id, owner);
  }
  emit("Deleted shard {}", id);
}

Bytes ShardStore::read_shard_range(std::string_view id, uint64_t offset, uint32_t length) {
  check_fragment_id(id);
  if (length > kMaxShardRangeRead) {
    throw StoreError::invalid_id(
        fmt::format("read length {} exceeds max {}", length, kMaxShardRangeRead));
  }
  const fs::path file = layout_.shard_path(id);
  auto f = open_stored(file, id);
  const uint64_t size = stored_size(*f, file);
  emit("Loaded shard {} ({} bytes)", id, size);
  if (offset >= size) return {};
  // offset < size here, so size - offset cannot underflow and nothing overflows.
  const uint64_t n = std::min<uint64_t>(length, size - offset);
  return read_range(*f, file, offset, n);
}

void ShardStore::store_local_chunk(std::string_view chunk_id, ByteView data,
                                   env::Durability durability) {
  check_chunk_id(chunk_id);
  const fs::path file = layout_.local_chunk_path(chunk_id);
  const auto change = changing();
  const auto old = put(file, data, durability);
  emit("Stored local chunk {} ({} bytes)", chunk_id, data.size());
  if (usage_) {
    usage_->changed(file.parent_path().string());
    evict_chunks(usage_->chunk_written(chunk_id, old ? &*old : nullptr, data.size()));
  }
}

Bytes ShardStore::load_local_chunk(std::string_view chunk_id) {
  check_chunk_id(chunk_id);
  Bytes b = read_whole(layout_.local_chunk_path(chunk_id), chunk_id);
  if (usage_) usage_->chunk_used(chunk_id, b.size());
  return b;
}

bool ShardStore::holds_local_chunk(std::string_view chunk_id) {
  try {
    check_chunk_id(chunk_id);
    const auto info = env_.stat(layout_.local_chunk_path(chunk_id));
    return info && info->type == env::FileInfo::Type::Regular;
  } catch (const std::exception&) {
    return false;  // not a chunk's name, or not to be looked at: nothing cached to count
  }
}

void ShardStore::delete_local_chunk(std::string_view chunk_id) {
  check_chunk_id(chunk_id);
  const fs::path file = layout_.local_chunk_path(chunk_id);
  const auto change = changing();
  const auto removed = remove_sized(file);
  if (!removed) return;
  if (usage_) {
    usage_->chunk_removed(chunk_id, *removed);
    usage_->changed(file.parent_path().string());
  }
  emit("Deleted local chunk {}", chunk_id);
}

fs::path ShardStore::manifest_snapshot_path(std::string_view peer_id) const {
  return layout_.manifest_snapshot_path(peer_id);
}

void ShardStore::store_manifest_snapshot(std::string_view peer_id, ByteView data) {
  check_snapshot_peer_id(peer_id);
  const fs::path file = manifest_snapshot_path(peer_id);
  const auto change = changing();
  const auto old = put(file, data);
  if (usage_) {
    usage_->snapshot_written(old ? &*old : nullptr, data.size());
    usage_->changed(file.parent_path().string());
  }
  emit("Stored manifest snapshot for peer {:.16} ({} bytes)", peer_id, data.size());
}

Bytes ShardStore::load_manifest_snapshot(std::string_view peer_id) {
  check_snapshot_peer_id(peer_id);
  return read_whole(manifest_snapshot_path(peer_id), peer_id);
}

// ---- walking the store ----

// Calls visit(name, size or nothing) for every file below dir, depth first,
// following directory links but never entering one directory twice (no loops).
std::optional<ShardStore::DirEntries> ShardStore::enter_dir(const fs::path& dir,
                                                            std::vector<std::pair<uint64_t, uint64_t>>& seen) {
  try {
    const auto info = env_.stat(dir, true);
    if (!info || info->type != env::FileInfo::Type::Directory) return std::nullopt;
    const std::pair<uint64_t, uint64_t> id{info->device, info->inode};
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) return std::nullopt;
    seen.push_back(id);
    return env_.list_dir_stats(dir, true);
  } catch (const std::system_error&) {
    return std::nullopt;  // dropped: what cannot be listed counts as empty
  }
}

template <class Visit>
void ShardStore::walk(const fs::path& dir, std::vector<std::pair<uint64_t, uint64_t>>& seen,
                      Visit&& visit) {
  const auto entries = enter_dir(dir, seen);
  if (!entries) return;
  for (const auto& [name, ci] : *entries) {
    if (ci && ci->type == env::FileInfo::Type::Directory) {
      walk(dir / name, seen, visit);
    } else {
      visit(name, ci ? std::optional<uint64_t>(ci->size) : std::nullopt);
    }
  }
}

namespace {

bool is_leftover_name(std::string_view name) {
  return name.starts_with('.') && name.find(".tmp-") != std::string_view::npos;
}

bool is_shard_name(std::string_view name) {
  return name.find('_') != std::string_view::npos && name.find('.') == std::string_view::npos;
}

struct CacheSeen {
  StoreUsage::CachedChunk chunk;
  int64_t mtime = 0;
};

}  // namespace

void ShardStore::begin_sweep() {
  if (usage_) usage_->begin_recount();
}

// The walk counts each folder on its own, so that a folder where files
// changed while it walked can be counted again: first while writes go on,
// until few folders are left, then once more with writes paused, and only
// that last count replaces the running figures.
ShardStore::SweepResult ShardStore::sweep(const std::function<bool(std::string_view)>& is_own,
                                          int64_t leftover_before) {
  SweepResult out;
  begin_sweep();
  struct DirCount {
    StoreFigures f;
    std::vector<CacheSeen> cache;
  };
  std::map<std::string, DirCount> counts;
  const fs::path snapshots = layout_.manifest_snapshot_path("0").parent_path();
  // A shard written while the count runs is classed as its writer said.
  auto own = [&](std::string_view name) {
    if (usage_) {
      if (const auto c = usage_->class_during_recount(name)) return *c == ShardOwner::Own;
    }
    return is_own(name);
  };
  // The files of one folder (not below it) and the folder itself.
  auto count_files = [&](const fs::path& dir, const DirEntries& entries, bool in_snapshots, bool tidy) {
    DirCount c;
    c.f.disk_bytes += 4096;
    for (const auto& [name, ci] : entries) {
      if (!ci || ci->type != env::FileInfo::Type::Regular) continue;
      const fs::path path = dir / name;
      if (tidy && !in_snapshots && is_leftover_name(name) && ci->mtime_secs < leftover_before) {
        try {
          if (env_.remove(path)) ++out.leftovers_removed;
          continue;
        } catch (const std::system_error&) {
          // dropped: counted as it stands, tried again by the next sweep
        }
      }
      c.f.disk_bytes += disk_blocks_bytes(ci->size);
      if (in_snapshots) {
        c.f.snapshot_bytes += ci->size;
      } else if (name.size() > 4 && name.ends_with(".enc") && !name.starts_with('.')) {
        c.f.cache_bytes += ci->size;
        c.cache.push_back({{name.substr(0, name.size() - 4), ci->size}, ci->mtime_secs});
      } else if (is_shard_name(name)) {
        if (own(name)) {
          c.f.own_shard_bytes += ci->size;
          ++c.f.own_shards;
        } else {
          c.f.hosted_bytes += ci->size;
          ++c.f.hosted_shards;
        }
      }
    }
    return c;
  };
  auto below_snapshots = [prefix = snapshots.string()](const std::string& dir) {
    return dir == prefix || dir.starts_with(prefix + "/");
  };
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  // Depth first; directory links are followed once, as the walk above does.
  std::function<void(const fs::path&, bool)> visit = [&](const fs::path& dir, bool in_snapshots) {
    const auto entries = enter_dir(dir, seen);
    if (!entries) return;
    counts[dir.string()] = count_files(dir, *entries, in_snapshots, true);
    for (const auto& [name, ci] : *entries) {
      if (ci && ci->type == env::FileInfo::Type::Directory) {
        const fs::path path = dir / name;
        visit(path, in_snapshots || path == snapshots);
      }
    }
  };
  visit(layout_.chunks_dir(), false);

  auto recount = [&](const std::set<std::string>& dirs) {
    for (const auto& d : dirs) {
      std::optional<DirEntries> entries;
      try {
        if (const auto info = env_.stat(d, true); info && info->type == env::FileInfo::Type::Directory)
          entries = env_.list_dir_stats(d, true);
      } catch (const std::system_error&) {
        // dropped: what cannot be listed counts as empty
      }
      if (!entries) {
        counts.erase(d);
        continue;
      }
      counts[d] = count_files(d, *entries, below_snapshots(d), false);
    }
  };
  StoreFigures& f = out.figures;
  std::vector<CacheSeen> cache;
  auto total = [&] {
    for (auto& [dir, c] : counts) {
      f.own_shard_bytes += c.f.own_shard_bytes;
      f.own_shards += c.f.own_shards;
      f.hosted_bytes += c.f.hosted_bytes;
      f.hosted_shards += c.f.hosted_shards;
      f.cache_bytes += c.f.cache_bytes;
      f.snapshot_bytes += c.f.snapshot_bytes;
      f.disk_bytes += c.f.disk_bytes;
      for (auto& seen_chunk : c.cache) cache.push_back(std::move(seen_chunk));
    }
    f.cached_chunks = cache.size();
  };
  if (!usage_) {
    total();
    return out;
  }
  std::set<std::string> changed = usage_->take_changes().dirs;
  for (int round = 0; round < 2 && changed.size() > 4; ++round) {
    recount(changed);
    changed = usage_->take_changes().dirs;
  }
  {
    const auto paused = usage_->pause_changes();
    changed.merge(usage_->take_changes().dirs);
    recount(changed);
    total();
    std::stable_sort(cache.begin(), cache.end(),
                     [](const CacheSeen& a, const CacheSeen& b) { return a.mtime < b.mtime; });
    std::vector<StoreUsage::CachedChunk> oldest_first;
    oldest_first.reserve(cache.size());
    for (auto& c : cache) oldest_first.push_back(std::move(c.chunk));
    usage_->recounted(f, std::move(oldest_first));
  }
  const auto change = changing();
  const auto evicted = usage_->over_bound();
  out.evicted = evicted.size();
  evict_chunks(evicted);
  out.figures = usage_->figures();
  return out;
}

uint64_t ShardStore::dir_size(const fs::path& dir) {
  uint64_t total = 0;
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  walk(dir, seen, [&](const std::string&, std::optional<uint64_t> size) { total += size.value_or(0); });
  return total;
}

std::vector<std::pair<std::string, uint64_t>> ShardStore::list_stored_files(const fs::path& dir) {
  std::vector<std::pair<std::string, uint64_t>> out;
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  walk(dir, seen, [&](const std::string& name, std::optional<uint64_t> size) {
    if (is_valid_utf8(name)) out.emplace_back(name, size.value_or(0));
  });
  return out;
}

}  // namespace morvane::core
