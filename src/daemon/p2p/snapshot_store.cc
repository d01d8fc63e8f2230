#include "daemon/p2p/snapshot_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <vector>

#include "core/crypto/crypto.h"
#include "core/keys/base64url.h"

namespace morvane::daemon::p2p {
namespace {

namespace fs = std::filesystem;
using core::env::OpenOptions;

// Parts of one owner may come on several connections at once; one at a time
// keeps an incoming snapshot in order.
std::mutex& store_lock() {
  static std::mutex m;
  return m;
}

fs::path with_suffix(const fs::path& p, std::string_view suffix) { return fs::path(p.string() + std::string(suffix)); }

bool is_hex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

bool valid_owner(std::string_view owner) { return !owner.empty() && owner.size() <= 128 && is_hex(owner); }

std::string record_text(const StoredSnapshot& s) {
  return fmt::format("{} {} {} {}\n", s.generation, s.created_at, s.total_size, s.digest);
}

std::optional<StoredSnapshot> read_record(core::env::Env& env, const fs::path& p) {
  std::string text;
  try {
    text = env.read_file(p, 4096);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  StoredSnapshot s;
  char digest[65] = {};
  unsigned long long gen = 0, total = 0;
  long long created = 0;
  if (std::sscanf(text.c_str(), "%llu %lld %llu %64s", &gen, &created, &total, digest) != 4) return std::nullopt;
  s.generation = gen;
  s.created_at = created;
  s.total_size = total;
  s.digest = digest;
  return s;
}

std::string digest_of(core::env::Env& env, const fs::path& p) {
  auto in = env.open(p, OpenOptions::read());
  core::Blake3Hasher h;
  std::vector<uint8_t> buf(1 << 20);
  for (;;) {
    const size_t n = in->read(buf);
    if (n == 0) break;
    h.update(core::ByteView(buf.data(), n));
  }
  return h.finalize_hex();
}

void remove_quietly(core::env::Env& env, const fs::path& p) {
  try {
    env.remove(p);
  } catch (const std::system_error&) {
    // dropped: the next first part starts the file afresh
  }
}

}  // namespace

std::unique_lock<std::mutex> lock_owner_snapshots(std::string_view) { return std::unique_lock(store_lock()); }

std::optional<std::string> SnapshotStore::accept_part(const core::p2p::StoreManifestPart& part) {
  if (!valid_owner(part.owner_peer_id)) return "Invalid owner_peer_id";
  if (part.total_size == 0 || part.total_size > kMaxManifestSnapshot)
    return fmt::format("Manifest snapshot too large: {} bytes (max {})", part.total_size, kMaxManifestSnapshot);
  if (part.digest.size() != 64 || !is_hex(part.digest)) return "Invalid manifest digest";
  auto data = core::base64url_decode(part.data);
  if (!data) return "Invalid manifest part";
  if (data->empty() || part.offset > part.total_size || data->size() > part.total_size - part.offset)
    return "Manifest part out of range";

  const fs::path final_path = store_.manifest_snapshot_path(part.owner_peer_id);
  const fs::path incoming = with_suffix(final_path, ".incoming");
  const fs::path incoming_meta = with_suffix(final_path, ".incoming.meta");
  const StoredSnapshot announced{part.generation, part.created_at, part.total_size, part.digest};
  std::lock_guard<std::mutex> g(store_lock());
  try {
    env_.create_dirs(final_path.parent_path(), 0700);
    if (part.offset == 0) {
      remove_quietly(env_, incoming);
      env_.replace_file(incoming_meta, record_text(announced), 0600);
      auto f = env_.open(incoming, OpenOptions::create_new(0600));
      f->close();
    } else {
      const auto expected = read_record(env_, incoming_meta);
      const auto have = env_.stat(incoming);
      // Parts come in order and belong to one snapshot; anything else means
      // the sender starts over from offset 0.
      if (!expected || record_text(*expected) != record_text(announced) || !have || have->size != part.offset)
        return "Manifest part out of order";
    }
    OpenOptions o;
    o.access = OpenOptions::Access::Write;
    auto f = env_.open(incoming, o);
    f->write_at(part.offset, *data);
    if (part.offset + data->size() < part.total_size) {
      f->close();
      return std::nullopt;
    }
    f->sync();
    f->close();
    if (digest_of(env_, incoming) != part.digest) {
      remove_quietly(env_, incoming);
      remove_quietly(env_, incoming_meta);
      return "Manifest snapshot does not match its digest";
    }
    // The record first: a crash between the renames leaves a record newer
    // than the file, which only ever makes its owner wait, never prune.
    const auto replaced = env_.stat(final_path);
    env_.rename(incoming_meta, with_suffix(final_path, ".meta"));
    env_.rename(incoming, final_path);
    env_.sync_dir(final_path.parent_path());
    // The store's figures follow the snapshot (its record and the parts on
    // their way are left to the store's sweep).
    if (core::StoreUsage* usage = store_.usage()) {
      const uint64_t old_size = replaced ? replaced->size : 0;
      usage->snapshot_written(replaced ? &old_size : nullptr, part.total_size);
    }
    return std::nullopt;
  } catch (const std::system_error& e) {
    return fmt::format("I/O error: {}", e.code().message());
  }
}

std::optional<StoredSnapshot> SnapshotStore::stored(std::string_view owner) {
  if (!valid_owner(owner)) return std::nullopt;
  const fs::path final_path = store_.manifest_snapshot_path(owner);
  std::lock_guard<std::mutex> g(store_lock());
  const auto info = env_.stat(final_path);
  if (!info || info->type != core::env::FileInfo::Type::Regular) return std::nullopt;
  auto record = read_record(env_, with_suffix(final_path, ".meta"));
  if (record && record->total_size == info->size) return record;
  StoredSnapshot unknown;
  unknown.total_size = info->size;
  return unknown;
}

std::optional<core::p2p::ManifestPart> SnapshotStore::read_part(std::string_view owner, uint64_t offset) {
  const auto record = stored(owner);
  if (!record) return std::nullopt;
  core::p2p::ManifestPart out{std::string(owner), record->generation, record->created_at, record->total_size,
                              record->digest, offset, {}};
  if (offset >= record->total_size) return out;
  try {
    auto in = env_.open(store_.manifest_snapshot_path(owner), OpenOptions::read());
    std::vector<uint8_t> buf(std::min<uint64_t>(kManifestPartBytes, record->total_size - offset));
    size_t got = 0;
    while (got < buf.size()) {
      const size_t n = in->read_at(offset + got, std::span<uint8_t>(buf.data() + got, buf.size() - got));
      if (n == 0) break;
      got += n;
    }
    buf.resize(got);
    out.data = core::base64url_encode(core::ByteView(buf.data(), buf.size()));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  return out;
}

void SnapshotStore::forget_record(std::string_view owner) {
  if (!valid_owner(owner)) return;
  std::lock_guard<std::mutex> g(store_lock());
  remove_quietly(env_, with_suffix(store_.manifest_snapshot_path(owner), ".meta"));
}

}  // namespace morvane::daemon::p2p
