#include "daemon/p2p/snapshot_delta.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <span>
#include <system_error>

#include "core/crypto/crypto.h"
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

// The ranges kept in the incoming file, one at a time in the order they
// came: (offset, length 4 bytes LE, bytes), as in a message.
class RangeFile {
 public:
  explicit RangeFile(std::unique_ptr<core::env::File> f) : f_(std::move(f)), size_(f_->size()) {}
  // The next range into `data`, or false at the end.
  bool next(uint64_t& offset, std::vector<uint8_t>& data) {
    if (at_ >= size_) return false;
    uint8_t head[kDeltaRangeHeader];
    read_exact(*f_, at_, head, sizeof head);
    offset = get_le(head, 8);
    const uint64_t len = get_le(head + 8, 4);
    if (len > size_ - at_ - sizeof head)
      throw std::system_error(EIO, std::generic_category(), "incoming changes cut short");
    data.resize(static_cast<size_t>(len));
    read_exact(*f_, at_ + sizeof head, data.data(), data.size());
    at_ += sizeof head + data.size();
    return true;
  }

 private:
  std::unique_ptr<core::env::File> f_;
  uint64_t size_;
  uint64_t at_ = 0;
};

// Carries `h` over bytes [from, to) of the stored file, which reads as
// zeros past its end (as a file grown by truncate does).
void hash_span(core::env::File& f, uint64_t size, uint64_t from, uint64_t to, core::Blake3Hasher& h) {
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(to - from, 1 << 20)));
  for (uint64_t at = from; at < to;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), to - at));
    const size_t stored = at < size ? static_cast<size_t>(std::min<uint64_t>(n, size - at)) : 0;
    read_exact(f, at, buf.data(), stored);
    std::fill(buf.begin() + static_cast<std::ptrdiff_t>(stored), buf.begin() + static_cast<std::ptrdiff_t>(n), 0);
    h.update(core::ByteView(buf.data(), n));
    at += n;
  }
}

// The digest the stored file would have with the incoming ranges laid over
// it and its size set to `total`, or nothing when the ranges are not in
// order or overlap (the owner sends them in order).
std::optional<std::string> digest_with_ranges(core::env::Env& env, const fs::path& stored, const fs::path& ranges,
                                              uint64_t total) {
  auto f = env.open(stored, OpenOptions::read());
  const uint64_t size = f->size();
  RangeFile in(env.open(ranges, OpenOptions::read()));
  core::Blake3Hasher h;
  uint64_t at = 0;
  uint64_t offset = 0;
  std::vector<uint8_t> data;
  while (in.next(offset, data)) {
    if (offset < at || offset > total || data.size() > total - offset) return std::nullopt;
    hash_span(*f, size, at, offset, h);
    h.update(core::ByteView(data.data(), data.size()));
    at = offset + data.size();
  }
  hash_span(*f, size, at, total, h);
  return h.finalize_hex();
}

// Lays the incoming ranges over the stored file in place, sets its size
// and syncs it. Doing it twice gives the same bytes, so a crash part way is
// mended by doing it again.
void lay_ranges(core::env::Env& env, const fs::path& stored, const fs::path& ranges, uint64_t total) {
  OpenOptions rw;
  rw.access = OpenOptions::Access::ReadWrite;
  auto f = env.open(stored, rw);
  RangeFile in(env.open(ranges, OpenOptions::read()));
  uint64_t offset = 0;
  std::vector<uint8_t> data;
  while (in.next(offset, data)) f->write_at(offset, data);
  if (f->size() != total) f->truncate(total);
  f->sync();
  f->close();
}

}  // namespace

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
    return finish_changes(final_path, record_text(d), d.total_size, d.digest);
  };
  return rewrite_incoming(owner, write);
}

std::optional<std::string> SnapshotStore::finish_changes(const fs::path& final_path, const std::string& record,
                                                         uint64_t total, const std::string& digest) {
  const fs::path incoming = with_suffix(final_path, ".incoming");
  const fs::path incoming_meta = with_suffix(final_path, ".incoming.meta");
  const auto result = digest_with_ranges(env_, final_path, incoming, total);
  if (!result || *result != digest) {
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
  replace_counted(incoming_meta, std::string(kApplying) + record);
  apply_changes(final_path, record, total);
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
    apply_changes(final_path, record, total);
    return true;
  } catch (const std::system_error&) {
    return false;  // tried again at the next look
  }
}

}  // namespace morvane::daemon::p2p
