#include "core/store/shard_store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <set>

#include "core/bytes.h"
#include "core/file_replace.h"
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

// ---- events ----

namespace {

std::mutex g_sink_mutex;
std::shared_ptr<const StoreEventSink> g_sink;

std::shared_ptr<const StoreEventSink> current_sink() {
  std::lock_guard lock(g_sink_mutex);
  return g_sink;
}

template <class... Args>
void emit(fmt::format_string<Args...> f, Args&&... args) {
  auto sink = current_sink();
  if (sink && *sink) (*sink)(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace

void set_store_event_sink(StoreEventSink sink) {
  auto p = sink ? std::make_shared<const StoreEventSink>(std::move(sink)) : nullptr;
  std::lock_guard lock(g_sink_mutex);
  g_sink = std::move(p);
}

// ---- files ----

namespace {

[[noreturn]] void throw_io(int err, const std::string& what) {
  try {
    throw std::system_error(err, std::system_category(), what);
  } catch (const std::system_error& e) {
    std::throw_with_nested(StoreError::io(e));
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

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

void make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw_io(ec.value(), "creating " + dir.string());
}

// Creates or truncates the file (mode 0600 when new), writes every byte and
// flushes it to the device. `create` is O_TRUNC, or O_EXCL for a fresh file.
void write_file(const fs::path& file, ByteView data) {
  Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) throw_io(errno, "opening " + file.string());
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_io(errno, "writing " + file.string());
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) throw_io(errno, "syncing " + file.string());
  if (::close(fd.release()) != 0) throw_io(errno, "closing " + file.string());
}

// Replaces the file's contents as a whole: the bytes go to a fresh file
// beside it, flushed, then renamed over the old one, so a failed or
// interrupted write leaves the previous contents in place instead of a
// truncated file. Links and non-regular files in the way are refused, as
// write_file does.
void replace_file(const fs::path& file, ByteView data) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    throw_io(S_ISLNK(st.st_mode) ? ELOOP : EISDIR, "opening " + file.string());
  try {
    write_file_atomic(file, as_chars(data), 0600);
  } catch (const std::system_error& e) {
    throw_io(e.code().value(), "replacing " + file.string());
  }
}

// Opens a stored file for reading: a file whose status cannot be read is
// missing (NotFound with `id`); symbolic links and non-regular files are
// refused.
Fd open_stored(const fs::path& file, std::string_view id, struct stat& st) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    struct stat probe {};
    if (::lstat(file.c_str(), &probe) != 0) throw StoreError::not_found(std::string(id));
    throw_io(err, "opening " + file.string());
  }
  if (::fstat(fd.get(), &st) != 0) throw_io(errno, "reading status of " + file.string());
  if (!S_ISREG(st.st_mode)) throw_io(EINVAL, "not a regular file: " + file.string());
  return Fd(fd.release());
}

// Reads `length` bytes from `offset` (fewer at the end of the file).
Bytes read_at(const Fd& fd, const fs::path& file, uint64_t offset, uint64_t length) {
  Bytes out(length);
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd.get(), out.data() + done, length - done,
                              static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_io(errno, "reading " + file.string());
    }
    if (n == 0) break;  // the file shrank meanwhile
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  return out;
}

Bytes read_whole(const fs::path& file, std::string_view id) {
  struct stat st {};
  Fd fd = open_stored(file, id, st);
  return read_at(fd, file, 0, static_cast<uint64_t>(st.st_size));
}

// Removes the file; true when there was one.
bool remove_file(const fs::path& file) {
  if (::unlink(file.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  throw_io(errno, "removing " + file.string());
}

}  // namespace

void check_fragment_id(std::string_view id) {
  if (id.empty() || id.size() > 200)
    throw StoreError::invalid_id(fmt::format("fragment_id length invalid: {}", id.size()));
  for (char c : id) {
    if (!is_hex_digit(c) && c != '_')
      throw StoreError::invalid_id(fmt::format("fragment_id contains illegal characters: {}", id));
  }
}

void store_shard(std::string_view id, ByteView data) {
  check_fragment_id(id);
  const fs::path file = shard_path(id);
  make_dirs(file.parent_path());
  write_file(file, data);
  emit("Stored shard {} ({} bytes) at {}", id, data.size(), file.string());
}

Bytes load_shard(std::string_view id) {
  check_fragment_id(id);
  Bytes b = read_whole(shard_path(id), id);
  emit("Loaded shard {} ({} bytes)", id, b.size());
  return b;
}

uint64_t shard_size(std::string_view id) {
  check_fragment_id(id);
  const fs::path file = shard_path(id);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) throw_io(errno, "reading status of " + file.string());
  return static_cast<uint64_t>(st.st_size);
}

void delete_shard(std::string_view id) {
  check_fragment_id(id);
  if (remove_file(shard_path(id))) emit("Deleted shard {}", id);
}

Bytes read_shard_range(std::string_view id, uint64_t offset, uint32_t length) {
  check_fragment_id(id);
  if (length > kMaxShardRangeRead) {
    throw StoreError::invalid_id(
        fmt::format("read length {} exceeds max {}", length, kMaxShardRangeRead));
  }
  const fs::path file = shard_path(id);
  struct stat st {};
  Fd fd = open_stored(file, id, st);
  const auto size = static_cast<uint64_t>(st.st_size);
  emit("Loaded shard {} ({} bytes)", id, size);
  if (offset >= size) return {};
  // offset < size here, so size - offset cannot underflow and nothing overflows.
  const uint64_t n = std::min<uint64_t>(length, size - offset);
  return read_at(fd, file, offset, n);
}

void store_local_chunk(std::string_view chunk_id, ByteView data) {
  check_chunk_id(chunk_id);
  const fs::path file = local_chunk_path(chunk_id);
  make_dirs(file.parent_path());
  write_file(file, data);
  emit("Stored local chunk {} ({} bytes)", chunk_id, data.size());
}

Bytes load_local_chunk(std::string_view chunk_id) {
  check_chunk_id(chunk_id);
  return read_whole(local_chunk_path(chunk_id), chunk_id);
}

void delete_local_chunk(std::string_view chunk_id) {
  check_chunk_id(chunk_id);
  if (remove_file(local_chunk_path(chunk_id))) emit("Deleted local chunk {}", chunk_id);
}

fs::path manifest_snapshot_path(std::string_view peer_id) {
  return chunks_dir() / "manifests" / (std::string(peer_id) + ".bin");
}

void store_manifest_snapshot(std::string_view peer_id, ByteView data) {
  check_snapshot_peer_id(peer_id);
  const fs::path file = manifest_snapshot_path(peer_id);
  make_dirs(file.parent_path());
  // Each snapshot replaces the previous one: never leave a torn copy.
  replace_file(file, data);
  emit("Stored manifest snapshot for peer {:.16} ({} bytes)", peer_id, data.size());
}

Bytes load_manifest_snapshot(std::string_view peer_id) {
  check_snapshot_peer_id(peer_id);
  return read_whole(manifest_snapshot_path(peer_id), peer_id);
}

// ---- walking the store ----

namespace {

// Calls visit(entry) for every file below dir, depth first, following
// directory links but never entering one directory twice (no loops).
template <class Visit>
void walk(const fs::path& dir, std::set<std::pair<dev_t, ino_t>>& seen, Visit&& visit) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !seen.insert({st.st_dev, st.st_ino}).second) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) return;
    const fs::directory_entry& e = *it;
    std::error_code dec;
    if (e.is_directory(dec)) {
      walk(e.path(), seen, visit);
    } else {
      visit(e);
    }
  }
}

}  // namespace

uint64_t dir_size(const fs::path& dir) {
  uint64_t total = 0;
  std::set<std::pair<dev_t, ino_t>> seen;
  walk(dir, seen, [&](const fs::directory_entry& e) {
    std::error_code ec;
    const auto n = e.file_size(ec);
    if (!ec) total += n;
  });
  return total;
}

std::vector<std::pair<std::string, uint64_t>> list_stored_files(const fs::path& dir) {
  std::vector<std::pair<std::string, uint64_t>> out;
  std::set<std::pair<dev_t, ino_t>> seen;
  walk(dir, seen, [&](const fs::directory_entry& e) {
    std::string name = e.path().filename().string();
    if (!is_valid_utf8(name)) return;
    std::error_code ec;
    const auto n = e.file_size(ec);
    out.emplace_back(std::move(name), ec ? 0 : n);
  });
  return out;
}

}  // namespace morvane::core
