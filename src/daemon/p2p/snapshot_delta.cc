#include "daemon/p2p/snapshot_delta.h"

#include <fmt/format.h>

#include <algorithm>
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

std::string digest_of(core::env::File& f) {
  core::Blake3Hasher h;
  std::vector<uint8_t> buf(1 << 20);
  for (uint64_t at = 0;;) {
    const size_t n = f.read_at(at, buf);
    if (n == 0) break;
    h.update(core::ByteView(buf.data(), n));
    at += n;
  }
  return h.finalize_hex();
}

void remove_quietly(core::env::Env& env, const fs::path& p) {
  try {
    env.remove(p);
  } catch (const std::system_error&) {
    // the next delta or part starts the file afresh
  }
}

void put_le(core::Bytes& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint64_t get_le(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The base's bytes, up to the new size, into a new incoming file of that size.
void copy_base(core::env::Env& env, const fs::path& base, const fs::path& incoming, uint64_t size) {
  auto in = env.open(base, OpenOptions::read());
  auto out = env.open(incoming, OpenOptions::create_new(0600));
  std::vector<uint8_t> buf(1 << 20);
  uint64_t at = 0;
  while (at < size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - at));
    const size_t n = in->read_at(at, std::span<uint8_t>(buf.data(), want));
    if (n == 0) break;
    out->write_all(core::ByteView(buf.data(), n));
    at += n;
  }
  out->truncate(size);
  out->close();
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
      replace_counted(incoming_meta, record_text(d));
      const auto change = store_.changing();
      try {
        copy_base(env_, final_path, incoming, d.total_size);
      } catch (const std::system_error&) {
        remove_quietly(env_, incoming);  // not yet counted
        throw;
      }
      // The incoming copy counts whole from the start, as parts count as
      // they arrive; the ranges after it only overwrite.
      if (core::StoreUsage* usage = store_.usage()) usage->snapshot_written(nullptr, d.total_size);
      note_change();
    } else {
      std::string expected;
      try {
        expected = env_.read_file(incoming_meta, 4096);
      } catch (const std::system_error&) {
        return "Manifest part out of order";
      }
      const auto have = env_.stat(incoming);
      // Ranges belong to the snapshot the first message began.
      if (expected != record_text(d) || !have || have->size != d.total_size) return "Manifest part out of order";
    }
    OpenOptions o;
    o.access = OpenOptions::Access::Write;
    auto f = env_.open(incoming, o);
    for (const auto& r : *ranges) f->write_at(r.offset, r.data);
    if (!d.last) {
      f->close();
      return std::nullopt;
    }
    f->sync();
    f->close();
    auto check = env_.open(incoming, OpenOptions::read());
    const bool matches = check->size() == d.total_size && digest_of(*check) == d.digest;
    check.reset();
    if (!matches) {
      remove_counted(incoming);
      remove_counted(incoming_meta);
      return "Manifest snapshot does not match its digest";
    }
    install_incoming(final_path, incoming, incoming_meta);
    return std::nullopt;
  };
  return rewrite_incoming(owner, write);
}

}  // namespace morvane::daemon::p2p
