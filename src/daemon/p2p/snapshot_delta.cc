#include "daemon/p2p/snapshot_delta.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <span>
#include <system_error>

#include "core/crypto/blake3_tree.h"
#include "core/crypto/crypto.h"
#include "core/env/clock.h"
#include "core/keys/base64url.h"
#include "daemon/p2p/snapshot_store.h"

namespace morvane::daemon::p2p {
namespace {

namespace fs = std::filesystem;
using core::env::OpenOptions;

fs::path with_suffix(const fs::path& p, std::string_view suffix) { return fs::path(p.string() + std::string(suffix)); }

bool is_digest(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return core::is_hex_digit(c); });
}

// The same record a snapshot sent in parts keeps beside it.
std::string record_text(const core::p2p::StoreManifestDelta& d) {
  return fmt::format("{} {} {} {}\n", d.generation, d.created_at, d.total_size, d.digest);
}

// What the incoming record says while changes arrive, and once they check
// out and are being laid over the stored snapshot. Neither parses as the
// record of parts, so parts never continue a transfer of changes.
std::string arriving_text(const core::p2p::StoreManifestDelta& d) { return "changes " + record_text(d); }
constexpr std::string_view kApplying = "apply ";

void put_le(core::Bytes& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint64_t get_le(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void read_exact(core::env::File& f, uint64_t at, uint8_t* out, size_t len) {
  for (size_t got = 0; got < len;) {
    const size_t n = f.read_at(at + got, std::span<uint8_t>(out + got, len - got));
    if (n == 0) throw std::system_error(EIO, std::generic_category(), "snapshot file shorter than recorded");
    got += n;
  }
}

// Where an incoming range lies: in the snapshot, and its bytes in the
// incoming file (kept as they came: offset, length 4 bytes LE, bytes).
struct RangeAt {
  uint64_t offset = 0;
  uint64_t length = 0;
  uint64_t at = 0;
};

// The incoming ranges, or nothing when they are not in order, overlap or
// pass `total` (the owner sends them in order).
std::optional<std::vector<RangeAt>> index_ranges(core::env::File& in, uint64_t total) {
  std::vector<RangeAt> out;
  const uint64_t size = in.size();
  uint64_t end = 0;
  for (uint64_t pos = 0; pos < size;) {
    uint8_t head[kDeltaRangeHeader];
    read_exact(in, pos, head, sizeof head);
    const RangeAt r{get_le(head, 8), get_le(head + 8, 4), pos + sizeof head};
    if (r.length > size - r.at) throw std::system_error(EIO, std::generic_category(), "incoming changes cut short");
    if (r.offset < end || r.offset > total || r.length > total - r.offset) return std::nullopt;
    out.push_back(r);
    end = r.offset + r.length;
    pos = r.at + r.length;
  }
  return out;
}

// Bytes [from, from + out.size()) of the snapshot the changes make: the
// stored file's (zeros past its end, as a file grown by truncate reads)
// with the ranges over them.
void changed_bytes(core::env::File& stored, uint64_t stored_size, core::env::File& in,
                   const std::vector<RangeAt>& ranges, uint64_t from, std::span<uint8_t> out) {
  const uint64_t to = from + out.size();
  const size_t have = from < stored_size ? static_cast<size_t>(std::min<uint64_t>(out.size(), stored_size - from)) : 0;
  read_exact(stored, from, out.data(), have);
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(have), out.end(), 0);
  auto it = std::lower_bound(ranges.begin(), ranges.end(), from,
                             [](const RangeAt& r, uint64_t x) { return r.offset + r.length <= x; });
  for (; it != ranges.end() && it->offset < to; ++it) {
    const uint64_t a = std::max(from, it->offset);
    const uint64_t b = std::min(to, it->offset + it->length);
    read_exact(in, it->at + (a - it->offset), out.data() + (a - from), static_cast<size_t>(b - a));
  }
}

struct Digested {
  std::string digest;
  std::optional<StoredPieces> pieces;
};

// The digest the stored file would have with the incoming ranges laid over
// it and its size set to `total`: only the pieces the ranges touch (and the
// last) are read and hashed again when `known` describes the stored file
// (whose record says `stored_digest`), else every piece. Nothing when the
// ranges are out of order.
std::optional<Digested> digest_with_ranges(core::env::Env& env, const fs::path& stored, const fs::path& ranges_path,
                                           uint64_t total, const std::optional<StoredPieces>& known,
                                           const std::string& stored_digest) {
  auto f = env.open(stored, OpenOptions::read());
  const uint64_t size = f->size();
  const auto info = env.stat(stored);
  auto in = env.open(ranges_path, OpenOptions::read());
  const auto ranges = index_ranges(*in, total);
  if (!ranges) return std::nullopt;
  constexpr uint64_t P = core::kBlake3Piece;
  std::vector<uint8_t> buf(static_cast<size_t>(std::min(total, P)));
  if (total <= P) {
    changed_bytes(*f, size, *in, *ranges, 0, buf);
    return Digested{core::blake3_hex(core::ByteView(buf.data(), buf.size())), std::nullopt};
  }
  const int64_t now = core::env::unix_seconds(env);
  const bool reuse = known && info && known->inode == info->inode && known->size == size && size > P &&
                     known->digest == stored_digest && known->uses < kStoredPiecesUses &&
                     now - known->read_at < kStoredPiecesReadSecs && known->cvs.size() == core::blake3_pieces(size);
  const uint64_t n = core::blake3_pieces(total);
  std::vector<bool> dirty(static_cast<size_t>(n), !reuse);
  for (uint64_t i = std::min(size, total) / P; i < n; ++i) dirty[i] = true;
  for (const auto& r : *ranges) {
    for (uint64_t i = r.offset / P; i < n && i * P < r.offset + r.length; ++i) dirty[i] = true;
  }
  StoredPieces next{info ? info->inode : 0, total, {}, {}, reuse ? known->uses + 1 : 0, reuse ? known->read_at : now};
  next.cvs.resize(static_cast<size_t>(n));
  for (uint64_t i = 0; i < n; ++i) {
    if (!dirty[i]) {
      next.cvs[i] = known->cvs[i];
      continue;
    }
    const size_t len = static_cast<size_t>(std::min(P, total - i * P));
    changed_bytes(*f, size, *in, *ranges, i * P, std::span<uint8_t>(buf.data(), len));
    next.cvs[i] = core::blake3_piece_cv(core::ByteView(buf.data(), len), i);
  }
  next.digest = core::blake3_root_hex(next.cvs, total);
  return Digested{next.digest, std::move(next)};
}

// Lays the incoming ranges over the stored file in place, sets its size
// and syncs it. Doing it twice gives the same bytes, so a crash part way is
// mended by doing it again.
void lay_ranges(core::env::Env& env, const fs::path& stored, const fs::path& ranges_path, uint64_t total) {
  OpenOptions rw;
  rw.access = OpenOptions::Access::ReadWrite;
  auto f = env.open(stored, rw);
  auto in = env.open(ranges_path, OpenOptions::read());
  const auto ranges = index_ranges(*in, total);
  // Checked in order before the intent was written; another order now is
  // a damaged file.
  if (!ranges) throw std::system_error(EIO, std::generic_category(), "incoming changes out of order");
  std::vector<uint8_t> data;
  for (const auto& r : *ranges) {
    data.resize(static_cast<size_t>(r.length));
    read_exact(*in, r.at, data.data(), data.size());
    f->write_at(r.offset, data);
  }
  if (f->size() != total) f->truncate(total);
  f->sync();
  f->close();
}

}  // namespace

bool SnapshotStore::reads_back(std::string_view owner, const StoredSnapshot& record) {
  if (record.digest.empty()) return true;  // stored by a single message: no digest is said
  const fs::path path = store_.manifest_snapshot_path(owner);
  const auto info = env_.stat(path);
  if (!info) return false;
  auto& known = pieces_of(owner);
  const int64_t now = core::env::unix_seconds(env_);
  if (known && known->inode == info->inode && known->size == record.total_size && known->digest == record.digest &&
      now - known->read_at < kStoredPiecesReadSecs)
    return true;
  known.reset();
  constexpr uint64_t P = core::kBlake3Piece;
  const uint64_t total = record.total_size;
  auto f = env_.open(path, OpenOptions::read());
  if (f->size() != total) return false;
  std::vector<uint8_t> buf(static_cast<size_t>(std::min(std::max<uint64_t>(total, 1), P)));
  StoredPieces read{info->inode, total, {}, {}, 0, now};
  std::string digest;
  if (total <= P) {
    read_exact(*f, 0, buf.data(), static_cast<size_t>(total));
    digest = core::blake3_hex(core::ByteView(buf.data(), static_cast<size_t>(total)));
  } else {
    const uint64_t n = core::blake3_pieces(total);
    read.cvs.resize(static_cast<size_t>(n));
    for (uint64_t i = 0; i < n; ++i) {
      const size_t len = static_cast<size_t>(std::min(P, total - i * P));
      read_exact(*f, i * P, buf.data(), len);
      read.cvs[i] = core::blake3_piece_cv(core::ByteView(buf.data(), len), i);
    }
    digest = core::blake3_root_hex(read.cvs, total);
  }
  if (digest != record.digest) return false;
  read.digest = digest;
  known = std::move(read);
  return true;
}

void append_delta_range(core::Bytes& raw, uint64_t offset, core::ByteView data) {
  put_le(raw, offset, 8);
  put_le(raw, data.size(), 4);
  raw.insert(raw.end(), data.begin(), data.end());
}

std::optional<std::vector<DeltaRange>> parse_delta_ranges(core::ByteView raw) {
  std::vector<DeltaRange> out;
  size_t at = 0;
  while (at < raw.size()) {
    if (raw.size() - at < kDeltaRangeHeader) return std::nullopt;
    const uint64_t offset = get_le(raw.data() + at, 8);
    const uint64_t len = get_le(raw.data() + at + 8, 4);
    at += kDeltaRangeHeader;
    if (len == 0 || len > raw.size() - at) return std::nullopt;
    out.push_back({offset, raw.subspan(at, static_cast<size_t>(len))});
    at += static_cast<size_t>(len);
  }
  return out;
}

std::optional<std::string> SnapshotStore::accept_delta(const core::p2p::StoreManifestDelta& d) {
  const std::string& owner = d.owner_peer_id;
  if (owner.empty() || owner.size() > 128 ||
      !std::all_of(owner.begin(), owner.end(), [](char c) { return core::is_hex_digit(c); }))
    return "Invalid owner_peer_id";
  if (d.total_size == 0 || d.total_size > kMaxManifestSnapshot)
    return fmt::format("Manifest snapshot too large: {} bytes (max {})", d.total_size, kMaxManifestSnapshot);
  if (!is_digest(d.digest) || !is_digest(d.base_digest)) return "Invalid manifest digest";
  auto raw = core::base64url_decode(d.data);
  if (!raw) return "Invalid manifest part";
  auto ranges = parse_delta_ranges(*raw);
  if (!ranges) return "Invalid manifest part";
  for (const auto& r : *ranges) {
    if (r.offset > d.total_size || r.data.size() > d.total_size - r.offset) return "Manifest part out of range";
  }

  const fs::path final_path = store_.manifest_snapshot_path(owner);
  const fs::path incoming = with_suffix(final_path, ".incoming");
  const fs::path incoming_meta = with_suffix(final_path, ".incoming.meta");
  auto write = [&]() -> std::optional<std::string> {
    if (d.seq == 0) {
      const auto base = stored_locked(owner);
      if (!base || base->digest != d.base_digest) return std::string(kManifestBaseMismatch);
      remove_counted(incoming);
      replace_counted(incoming_meta, arriving_text(d));
      const auto change = store_.changing();
      env_.open(incoming, OpenOptions::create_new(0600))->close();
      if (core::StoreUsage* usage = store_.usage()) usage->snapshot_written(nullptr, 0);
      note_change();
    } else {
      std::string expected;
      try {
        expected = env_.read_file(incoming_meta, 4096);
      } catch (const std::system_error&) {
        return "Manifest part out of order";
      }
      // Ranges belong to the changes the first message began.
      if (expected != arriving_text(d) || !env_.stat(incoming)) return "Manifest part out of order";
    }
    // Only the ranges are kept as they come; the stored snapshot is touched
    // once they all check out.
    if (!raw->empty()) {
      const auto change = store_.changing();
      OpenOptions o;
      o.access = OpenOptions::Access::Write;
      auto f = env_.open(incoming, o);
      const uint64_t before = f->size();
      // About the whole snapshot at most: the owner sends the whole when
      // nearly all of it changed.
      if (before + raw->size() > d.total_size + d.total_size / 8 + 4096) return "Manifest part out of range";
      f->write_at(before, *raw);
      f->close();
      if (core::StoreUsage* usage = store_.usage()) usage->snapshot_written(&before, before + raw->size());
      note_change();
    }
    if (!d.last) return std::nullopt;
    return finish_changes(owner, record_text(d), d.total_size, d.digest, d.base_digest);
  };
  return rewrite_incoming(owner, write);
}

std::optional<std::string> SnapshotStore::finish_changes(std::string_view owner, const std::string& record,
                                                         uint64_t total, const std::string& digest,
                                                         const std::string& base_digest) {
  const fs::path final_path = store_.manifest_snapshot_path(owner);
  const fs::path incoming = with_suffix(final_path, ".incoming");
  const fs::path incoming_meta = with_suffix(final_path, ".incoming.meta");
  auto& known = pieces_of(owner);
  const auto result = digest_with_ranges(env_, final_path, incoming, total, known, base_digest);
  if (!result || result->digest != digest) {
    known.reset();  // the next changes read the whole again
    remove_counted(incoming);
    remove_counted(incoming_meta);
    return result ? "Manifest snapshot does not match its digest" : "Manifest part out of range";
  }
  // The ranges, then the intent to lay them, made durable before the
  // stored snapshot changes: from here a crash is mended by laying them
  // again (settle_changes).
  {
    OpenOptions o;
    o.access = OpenOptions::Access::Write;
    auto f = env_.open(incoming, o);
    f->sync();
    f->close();
  }
  known.reset();
  replace_counted(incoming_meta, std::string(kApplying) + record);
  apply_changes(final_path, record, total);
  known = result->pieces;
  return std::nullopt;
}

// The file first, then its record (a record newer than the file would
// promise what no peer holds), then the ranges go.
void SnapshotStore::apply_changes(const fs::path& final_path, const std::string& record, uint64_t total) {
  const fs::path incoming = with_suffix(final_path, ".incoming");
  {
    const auto change = store_.changing();
    const auto old = env_.stat(final_path);
    lay_ranges(env_, final_path, incoming, total);
    const uint64_t old_size = old ? old->size : 0;
    if (core::StoreUsage* usage = store_.usage()) usage->snapshot_written(old ? &old_size : nullptr, total);
    note_change();
  }
  replace_counted(with_suffix(final_path, ".meta"), record);
  remove_counted(incoming);
  remove_counted(with_suffix(final_path, ".incoming.meta"));
}

bool SnapshotStore::settle_changes(std::string_view owner) {
  const fs::path final_path = store_.manifest_snapshot_path(owner);
  std::string text;
  try {
    text = env_.read_file(with_suffix(final_path, ".incoming.meta"), 4096);
  } catch (const std::system_error&) {
    return true;  // none: nothing was being laid
  }
  if (!text.starts_with(kApplying)) return true;
  const std::string record = text.substr(kApplying.size());
  unsigned long long generation = 0, total = 0;
  long long created = 0;
  char digest[65] = {};
  if (std::sscanf(record.c_str(), "%llu %lld %llu %64s", &generation, &created, &total, digest) != 4) return false;
  try {
    pieces_of(owner).reset();
    apply_changes(final_path, record, total);
    return true;
  } catch (const std::system_error&) {
    return false;  // tried again at the next look
  }
}

}  // namespace morvane::daemon::p2p
