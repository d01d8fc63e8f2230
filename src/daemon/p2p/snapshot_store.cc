/*
 * Stores peers' manifest snapshots on disk, serves them back in parts and clears them away. A part
 * passes accept_part's checks, is written and hashed under its owner's lock by write_part, and the
 * last one leads to the digest check and install_incoming, which renames the result into place.
 * Stores over one folder share SnapshotOwners, so they meet at the same locks and running digests.
 * Before the stored or incoming files are judged or replaced, settle_changes has to run, since
 * changes half laid over the stored file still need their ranges. Removals and writes go together
 * with the store's usage figures, where it keeps them.
 */
#include "daemon/p2p/snapshot_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <span>
#include <mutex>
#include <system_error>
#include <vector>

#include "core/crypto/crypto.h"
#include "core/keys/base64url.h"

namespace morvane::daemon::p2p {
namespace {

namespace fs = std::filesystem;
using core::env::OpenOptions;

// Appends to the whole name rather than swapping the extension: "ab.bin" with ".meta" gives
// "ab.bin.meta". An empty suffix gives the path back unchanged.
fs::path with_suffix(const fs::path& p, std::string_view suffix) { return fs::path(p.string() + std::string(suffix)); }

// True for an empty string, so callers check the length themselves.
bool is_hex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// The owner becomes part of a file name: hex digits alone keep separators and dots out of it, and
// 128 characters bound its length.
bool valid_owner(std::string_view owner) { return !owner.empty() && owner.size() <= 128 && is_hex(owner); }

// The field order must match the scan in read_record. The text also serves as a snapshot's
// identity: write_part compares it whole, so a part differing in generation, time, size or digest
// belongs to another snapshot.
std::string record_text(const StoredSnapshot& s) {
  return fmt::format("{} {} {} {}\n", s.generation, s.created_at, s.total_size, s.digest);
}

// Nothing comes back when the file can't be read or has fewer than four fields, so callers treat a
// damaged record like an absent one.
std::optional<StoredSnapshot> read_record(core::env::Env& env, const fs::path& p) {
  std::string text;
  try {
    text = env.read_file(p, 4096);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  StoredSnapshot s;
  // Room for the 64 characters the scan below admits and the terminating zero; the two numbers
  // must change together.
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

// Carries `h` over the first `length` bytes of the file.
void hash_prefix(core::env::Env& env, const fs::path& p, uint64_t length, core::Blake3Hasher& h) {
  auto in = env.open(p, OpenOptions::read());
  // At most 1 MiB is held at a time, whatever the length. A read may return less than asked, so
  // the position moves by what came.
  std::vector<uint8_t> buf(std::min<uint64_t>(length, 1 << 20));
  for (uint64_t at = 0; at < length;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), length - at));
    const size_t n = in->read_at(at, std::span<uint8_t>(buf.data(), want));
    // Without this an early end of file would loop forever. accept_part turns the exception into a
    // refusal.
    if (n == 0) throw std::system_error(EIO, std::generic_category(), "incoming snapshot shorter than recorded");
    h.update(core::ByteView(buf.data(), n));
    at += n;
  }
}

// An owner's files: the snapshot's name ("<owner>.bin") and what follows it.
constexpr std::string_view kSuffixes[] = {".incoming.meta", ".incoming", ".meta", ""};

}  // namespace

// One owner's lock and the digest of its incoming snapshot so far.
struct SnapshotOwners::Owner {
  // Guards the other fields here as well as the owner's files on disk.
  std::mutex lock;
  std::string record;  // the incoming snapshot's announced record
  // Bytes already taken into the digest. A part can continue the digest only if its offset equals
  // this.
  uint64_t hashed = 0;
  std::unique_ptr<core::Blake3Hasher> digest;
  std::optional<StoredPieces> pieces;  // of the stored snapshot
  // Forgets the incoming snapshot alone; the pieces describe the stored one and stay.
  void reset() {
    digest.reset();
    record.clear();
    hashed = 0;
  }
};

// Two stores over one folder must get the same object, or each would lock on its own and both
// could write one owner's incoming file. The key is the path's text, so two spellings of one
// folder would count as two. Entries stay for the life of the process.
std::shared_ptr<SnapshotOwners> SnapshotOwners::shared(const fs::path& dir) {
  static std::mutex m;
  static std::map<std::string, std::shared_ptr<SnapshotOwners>> by_dir;
  std::lock_guard g(m);
  auto& entry = by_dir[dir.string()];
  if (!entry) entry = std::make_shared<SnapshotOwners>();
  return entry;
}

// The map's mutex is held just for the lookup. Callers take the owner's own lock afterwards, so
// long work for one owner doesn't hold up the lookup of another.
std::shared_ptr<SnapshotOwners::Owner> SnapshotOwners::owner(std::string_view id) {
  std::lock_guard g(m_);
  auto it = owners_.find(id);
  if (it == owners_.end()) it = owners_.emplace(std::string(id), std::make_shared<Owner>()).first;
  return it->second;
}

SnapshotStore::SnapshotStore(core::env::Env& env, core::ShardStore store)
    : env_(env), store_(std::move(store)) {
  // "0" merely stands in for an owner, to learn the folder that the snapshot paths lie in.
  owners_ = SnapshotOwners::shared(store_.manifest_snapshot_path("0").parent_path());
}

void SnapshotStore::note_change() {
  if (core::StoreUsage* usage = store_.usage()) usage->changed(store_.manifest_snapshot_path("0").parent_path().string());
}

// The snapshot folder (and the store's, on a node that has stored nothing
// yet), counted as the store counts its folders.
void SnapshotStore::make_dir() {
  const fs::path dir = store_.manifest_snapshot_path("0").parent_path();
  if (env_.stat(dir, true)) return;
  const auto change = store_.changing();
  // Has to be asked before create_dirs, which makes both levels; afterwards there would be no
  // telling whether one folder or two should be counted.
  const bool root_missing = !env_.stat(dir.parent_path(), true);
  env_.create_dirs(dir, 0700);
  if (core::StoreUsage* usage = store_.usage()) {
    usage->dir_made();
    if (root_missing) usage->dir_made();
    usage->changed(dir.parent_path().string());
  }
}

// Returns nothing when there was no file to remove, which lets callers count just what really
// went.
std::optional<uint64_t> SnapshotStore::remove_counted(const fs::path& p) {
  const auto change = store_.changing();
  // The size must be read first, as it is gone once the file is.
  const auto info = env_.stat(p);
  if (!env_.remove(p)) return std::nullopt;
  const uint64_t size = info ? info->size : 0;
  if (core::StoreUsage* usage = store_.usage()) usage->snapshot_removed(size);
  note_change();
  return size;
}

void SnapshotStore::replace_counted(const fs::path& p, std::string_view text) {
  const auto change = store_.changing();
  const auto old = env_.stat(p);
  env_.replace_file(p, text, 0600);
  const uint64_t old_size = old ? old->size : 0;
  // A null old size tells the figures that a file was added; otherwise they move by the difference
  // in size.
  if (core::StoreUsage* usage = store_.usage()) usage->snapshot_written(old ? &old_size : nullptr, text.size());
  note_change();
}

// All checks on the message come before the lock and the disk, so a malformed part changes
// nothing.
std::optional<std::string> SnapshotStore::accept_part(const core::p2p::StoreManifestPart& part) {
  if (!valid_owner(part.owner_peer_id)) return "Invalid owner_peer_id";
  if (part.total_size == 0 || part.total_size > kMaxManifestSnapshot)
    return fmt::format("Manifest snapshot too large: {} bytes (max {})", part.total_size, kMaxManifestSnapshot);
  if (part.digest.size() != 64 || !is_hex(part.digest)) return "Invalid manifest digest";
  auto data = core::base64url_decode(part.data);
  if (!data) return "Invalid manifest part";
  // The offset is compared first because the sizes are unsigned: past the total, the subtraction
  // would wrap to a huge number. With a total of 10 and an offset of 8, two bytes fit and three
  // are refused.
  if (data->empty() || part.offset > part.total_size || data->size() > part.total_size - part.offset)
    return "Manifest part out of range";
  const auto owner = owners_->owner(part.owner_peer_id);
  // Parts of one owner come one after another; one arriving while another is
  // being stored is refused at once rather than holding a thread to wait.
  std::unique_lock<std::mutex> g(owner->lock, std::try_to_lock);
  if (!g.owns_lock()) return std::string(kManifestBusy);
  try {
    return write_part(*owner, part, *data);
  } catch (const std::system_error& e) {
    // The file may no longer agree with the running digest after a failure. Dropping the digest
    // makes the next part hash the file again from disk.
    owner->reset();
    return fmt::format("I/O error: {}", e.code().message());
  }
}

// The owner's lock is held.
std::optional<std::string> SnapshotStore::write_part(SnapshotOwners::Owner& o,
                                                     const core::p2p::StoreManifestPart& part,
                                                     const core::Bytes& data) {
  const fs::path final_path = store_.manifest_snapshot_path(part.owner_peer_id);
  const fs::path incoming = with_suffix(final_path, ".incoming");
  const fs::path incoming_meta = with_suffix(final_path, ".incoming.meta");
  const StoredSnapshot announced{part.generation, part.created_at, part.total_size, part.digest};
  const std::string record = record_text(announced);
  make_dir();
  // Changes being laid keep their ranges until they are in place; should
  // that still fail, a whole snapshot takes the part-laid one's place, which
  // meanwhile no record describes.
  if (!settle_changes(part.owner_peer_id)) {
    remove_counted(with_suffix(final_path, ".meta"));
    // The incoming file holds ranges of changes here, not the start of a snapshot, so a later part
    // can't be appended. A part at offset 0 may go on, as it discards that file.
    if (part.offset != 0) return "Manifest part out of order";
  }
  // Offset 0 always starts afresh, even when parts of the same snapshot had already arrived.
  if (part.offset == 0) {
    o.reset();
    remove_counted(incoming);
    replace_counted(incoming_meta, record);
    {
      const auto change = store_.changing();
      auto f = env_.open(incoming, OpenOptions::create_new(0600));
      f->close();
      // The new file is counted with no bytes; each part written below then adds its own.
      if (core::StoreUsage* usage = store_.usage()) usage->snapshot_written(nullptr, 0);
      note_change();
    }
    o.record = record;
    o.digest = std::make_unique<core::Blake3Hasher>();
  } else {
    // The file's size is the one offset accepted next: with 4194304 bytes there, a part must start
    // at 4194304. A later part sent twice is refused too, because the file has already grown past
    // its offset.
    const auto expected = read_record(env_, incoming_meta);
    const auto have = env_.stat(incoming);
    // Parts come in order and belong to one snapshot; anything else means
    // the sender starts over from offset 0.
    if (!expected || record_text(*expected) != record || !have || have->size != part.offset)
      return "Manifest part out of order";
    if (!o.digest || o.record != record || o.hashed != part.offset) {
      // Not followed since this node started: what has arrived is hashed once.
      o.reset();
      // Built aside and handed over once the whole prefix is read, so a failed read leaves no
      // half-fed digest behind.
      auto h = std::make_unique<core::Blake3Hasher>();
      hash_prefix(env_, incoming, part.offset, *h);
      o.digest = std::move(h);
      o.record = record;
      o.hashed = part.offset;
    }
  }
  {
    const auto change = store_.changing();
    OpenOptions w;
    w.access = OpenOptions::Access::Write;
    auto f = env_.open(incoming, w);
    f->write_at(part.offset, data);
    f->close();
    // The offset equals the file's size before this write, as checked or created above. A part of
    // 1048576 bytes at 4194304 moves the figure from 4194304 to 5242880.
    const uint64_t before = part.offset;
    if (core::StoreUsage* usage = store_.usage()) usage->snapshot_written(&before, part.offset + data.size());
    note_change();
  }
  // Comes after the write, so the digest doesn't run ahead of the bytes in the file.
  o.digest->update(core::ByteView(data.data(), data.size()));
  o.hashed += data.size();
  // Success with more to come. accept_part keeps offset plus data within the total, so the count
  // can reach the total but not pass it.
  if (o.hashed < part.total_size) return std::nullopt;

  const std::string digest = o.digest->finalize_hex();
  o.reset();
  // Nothing tells which part was wrong, so all of them go and the sender has to begin again at
  // offset 0. The stored snapshot's file isn't touched.
  if (digest != part.digest) {
    remove_counted(incoming);
    remove_counted(incoming_meta);
    return "Manifest snapshot does not match its digest";
  }
  {
    // Parts are not synced as they arrive. The bytes must be durable before the rename, or a crash
    // could leave the stored name on a file with missing content.
    OpenOptions w;
    w.access = OpenOptions::Access::Write;
    auto f = env_.open(incoming, w);
    f->sync();
    f->close();
  }
  install_incoming(final_path, incoming, incoming_meta);
  return std::nullopt;
}

void SnapshotStore::install_incoming(const fs::path& final_path, const fs::path& incoming,
                                     const fs::path& incoming_meta) {
  // The file first, its record after: a crash on the way leaves the file
  // without a record (its digest unknown, as of a snapshot from a single
  // message), never a record that names bytes the file does not hold.
  const auto change = store_.changing();
  const fs::path meta = with_suffix(final_path, ".meta");
  // Both sizes are taken now, since the removal and the rename below destroy the old files.
  const auto old_meta = env_.stat(meta);
  const auto old_bin = env_.stat(final_path);
  // The incoming files were counted as they grew; what they replace goes.
  core::StoreUsage* usage = store_.usage();
  // The old record must be gone, and its removal durable, before the new file takes the name;
  // otherwise a crash could leave it beside bytes it doesn't describe.
  if (old_meta) {
    env_.remove(meta);
    if (usage) usage->snapshot_removed(old_meta->size);
    env_.sync_dir(final_path.parent_path());
  }
  env_.rename(incoming, final_path);
  // With 100 bytes stored and 120 incoming the figure stood at 220; taking off the replaced 100
  // leaves 120.
  if (usage && old_bin) usage->snapshot_removed(old_bin->size);
  env_.sync_dir(final_path.parent_path());
  env_.rename(incoming_meta, meta);
  env_.sync_dir(final_path.parent_path());
  note_change();
}

std::optional<std::string> SnapshotStore::rewrite_incoming(std::string_view owner,
                                                           const std::function<std::optional<std::string>()>& write) {
  const auto o = owners_->owner(owner);
  std::unique_lock<std::mutex> g(o->lock, std::try_to_lock);
  if (!g.owns_lock()) return std::string(kManifestBusy);
  // `write` may change the incoming file, which the running digest would not know of; a later part
  // then hashes from disk.
  o->reset();
  try {
    return write();
  } catch (const std::system_error& e) {
    return fmt::format("I/O error: {}", e.code().message());
  }
}

// The reference stays valid after the temporary pointer goes, because the owners' map holds the
// entry too.
std::optional<StoredPieces>& SnapshotStore::pieces_of(std::string_view owner) { return owners_->owner(owner)->pieces; }

// Waits for the lock, where accept_part refuses at once. The mutex isn't recursive, so code
// already holding it must call stored_locked instead.
std::optional<StoredSnapshot> SnapshotStore::stored(std::string_view owner) {
  if (!valid_owner(owner)) return std::nullopt;
  const auto o = owners_->owner(owner);
  std::lock_guard<std::mutex> g(o->lock);
  return stored_locked(owner);
}

std::optional<StoredSnapshot> SnapshotStore::stored_locked(std::string_view owner) {
  // A snapshot whose changes are still part laid is nothing to offer.
  if (!settle_changes(owner)) return std::nullopt;
  const fs::path final_path = store_.manifest_snapshot_path(owner);
  const auto info = env_.stat(final_path);
  if (!info || info->type != core::env::FileInfo::Type::Regular) return std::nullopt;
  auto record = read_record(env_, with_suffix(final_path, ".meta"));
  // A record whose size differs from the file's is not believed. The answer then has generation 0,
  // an empty digest and the size found on disk.
  if (record && record->total_size == info->size) return record;
  StoredSnapshot unknown;
  unknown.total_size = info->size;
  return unknown;
}

std::optional<core::p2p::ManifestPart> SnapshotStore::read_part(std::string_view owner, uint64_t offset) {
  if (!valid_owner(owner)) return std::nullopt;
  std::optional<StoredSnapshot> record;
  {
    const auto o = owners_->owner(owner);
    std::lock_guard<std::mutex> g(o->lock);
    record = stored_locked(owner);
    if (!record) return std::nullopt;
    // Asked what is held: said only of bytes read back lately.
    try {
      if (offset >= record->total_size && !reads_back(owner, *record)) return std::nullopt;
    } catch (const std::system_error&) {
      return std::nullopt;
    }
  }
  core::p2p::ManifestPart out{std::string(owner), record->generation, record->created_at, record->total_size,
                              record->digest, offset, {}};
  // Answers a question about what is held with the record and no data. It also keeps the
  // subtraction below from wrapping.
  if (offset >= record->total_size) return out;
  try {
    auto in = env_.open(store_.manifest_snapshot_path(owner), OpenOptions::read());
    // A full part or what is left, whichever is smaller: at offset 8 MiB of a 10 MiB snapshot, 2
    // MiB.
    std::vector<uint8_t> buf(std::min<uint64_t>(kManifestPartBytes, record->total_size - offset));
    size_t got = 0;
    while (got < buf.size()) {
      const size_t n = in->read_at(offset + got, std::span<uint8_t>(buf.data() + got, buf.size() - got));
      // The file ended sooner than the record said; the part is cut to the bytes really read.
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
  const auto o = owners_->owner(owner);
  std::lock_guard<std::mutex> g(o->lock);
  try {
    // Changes being laid go in first, or go: the file is replaced whole next.
    const fs::path final_path = store_.manifest_snapshot_path(owner);
    // Ranges left behind could later be laid over the new file, which they were not made for.
    if (!settle_changes(owner)) {
      remove_counted(with_suffix(final_path, ".incoming"));
      remove_counted(with_suffix(final_path, ".incoming.meta"));
    }
    remove_counted(with_suffix(final_path, ".meta"));
  } catch (const std::system_error&) {
    // dropped: a record whose size differs from the file's is not believed
  }
}

// Takes no lock, so a part being stored may change the size right after. An invalid owner, a
// missing file and an I/O error all give 0.
uint64_t SnapshotStore::incoming_size(std::string_view owner) {
  if (!valid_owner(owner)) return 0;
  try {
    const auto info = env_.stat(with_suffix(store_.manifest_snapshot_path(owner), ".incoming"));
    return info ? info->size : 0;
  } catch (const std::system_error&) {
    return 0;
  }
}

std::vector<std::string> SnapshotStore::owners() {
  std::vector<std::string> out;
  std::vector<std::string> names;
  try {
    names = env_.list_dir(store_.manifest_snapshot_path("0").parent_path());
  } catch (const std::system_error&) {
    return out;  // no folder: no snapshots
  }
  // For "ab.bin.incoming.meta" the tail ".bin.incoming.meta" matches and leaves "ab". Names that
  // match no tail, or leave something other than a valid owner, are passed over.
  for (const auto& name : names) {
    for (std::string_view suffix : kSuffixes) {
      const std::string tail = ".bin" + std::string(suffix);
      if (!name.ends_with(tail)) continue;
      const std::string owner = name.substr(0, name.size() - tail.size());
      if (valid_owner(owner)) out.push_back(owner);
      break;
    }
  }
  std::sort(out.begin(), out.end());
  // An owner can have up to four files and so appear as often; unique drops neighbours only, hence
  // the sort before it.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

SnapshotRemoval SnapshotStore::remove_owner(std::string_view owner) {
  SnapshotRemoval out;
  if (!valid_owner(owner)) return out;
  const auto o = owners_->owner(owner);
  std::lock_guard<std::mutex> g(o->lock);
  o->reset();
  const fs::path final_path = store_.manifest_snapshot_path(owner);
  // The order of kSuffixes matters: each record goes before the file it describes, and the stored
  // snapshot goes last. A failure on one file doesn't keep the others from being tried.
  for (std::string_view suffix : kSuffixes) {
    try {
      if (const auto size = remove_counted(with_suffix(final_path, suffix))) {
        ++out.files;
        out.bytes += *size;
      }
    } catch (const std::system_error&) {
      // dropped: left for the next collection
    }
  }
  return out;
}

SnapshotRemoval SnapshotStore::remove_stale_incoming(int64_t before) {
  SnapshotRemoval out;
  for (const auto& owner : owners()) {
    const fs::path final_path = store_.manifest_snapshot_path(owner);
    const fs::path incoming = with_suffix(final_path, ".incoming");
    const fs::path incoming_meta = with_suffix(final_path, ".incoming.meta");
    const auto o = owners_->owner(owner);
    // An owner whose part is being stored right now is not stale.
    std::unique_lock<std::mutex> g(o->lock, std::try_to_lock);
    if (!g.owns_lock()) continue;
    try {
      // While changes are part laid, their ranges are needed to mend the stored snapshot, so they
      // are kept however old they are.
      if (!settle_changes(owner)) continue;
      const auto data = env_.stat(incoming);
      const auto meta = env_.stat(incoming_meta);
      if (!data && !meta) continue;
      // The newer of the two tells when the last part came.
      const int64_t last = std::max(data ? data->mtime_secs : INT64_MIN, meta ? meta->mtime_secs : INT64_MIN);
      // A missing file counts as INT64_MIN, which leaves the other's time to decide. With `before`
      // at 1000, a last part at 1000 is kept and one at 999 is removed.
      if (last >= before) continue;
      o->reset();
      for (const auto& p : {incoming, incoming_meta}) {
        if (const auto size = remove_counted(p)) {
          ++out.files;
          out.bytes += *size;
        }
      }
    } catch (const std::system_error&) {
      // dropped: tried again by the next sweep
    }
  }
  return out;
}

}  // namespace morvane::daemon::p2p
