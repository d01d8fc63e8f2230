#include "mount/open_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "core/crypto/crypto.h"
#include "mount/fs_support.h"

namespace morvane::mount {

using namespace detail;

namespace {

// How often one open looks at a name whose queued version is replaced
// while it fetches it, before it has the kernel look the name up again.
constexpr int kOpenLooks = 3;

}  // namespace

std::string temp_path(std::string_view kind, uint64_t id) {
  return fmt::format("/tmp/morvane_{}_{}_{:016x}", kind, id, random_u64());
}

std::vector<std::array<uint8_t, 32>> chunk_hashes(const HeldFile& file) {
  std::vector<std::array<uint8_t, 32>> out;
  core::Bytes slice;
  for (uint64_t at = 0; at < file.size(); at += kSliceBytes) {
    file.read(at, kSliceBytes, slice);
    out.push_back(core::blake3_hash(slice));
  }
  return out;
}

OpenFiles::OpenFiles(std::shared_ptr<DaemonApi> client, InodeTable& inodes, Rules rules, uint64_t cache_bytes,
                     uint64_t max_file_bytes, ReadCache::Clock clock)
    : client_(std::move(client)),
      inodes_(inodes),
      rules_(std::move(rules)),
      cache_(cache_bytes, std::move(clock)),
      max_file_bytes_(max_file_bytes) {}

Version OpenFiles::version_of_record(const core::api::FileAttr& f) const {
  if (!f.blake3_hash.empty()) return Version{f.size, f.blake3_hash, 0};
  if (auto q = queued_hashes_.find(f.virtual_path); q != queued_hashes_.end() && q->second.first == f.size)
    return Version{f.size, q->second.second, 0};
  return Version{f.size, {}, f.upload_date};
}

std::shared_ptr<OpenFileEntry> OpenFiles::writers(const std::string& path) const {
  auto it = files_.find(path);
  return it == files_.end() ? nullptr : it->second;
}

// ---- the namespace's changes ----

void OpenFiles::moved(const std::string& from, const std::string& to) {
  const auto renamed = [&](const std::string& p) { return to + p.substr(from.size()); };
  for (const auto& p : keys_under(files_, from)) {
    auto file = std::move(files_[p]);
    files_.erase(p);
    file->path = renamed(p);
    files_[file->path] = std::move(file);
  }
  for (auto& [fh, h] : handles_)
    if (at_or_under(h.path, from)) h.path = renamed(h.path);
  // The daemon moves a queued file with its name.
  for (const auto& p : keys_under(queued_hashes_, from)) {
    auto q = std::move(queued_hashes_[p]);
    queued_hashes_.erase(p);
    queued_hashes_[renamed(p)] = std::move(q);
  }
  std::lock_guard lock(cache_mu_);
  cache_.remove_tree(from);
  cache_.remove_tree(to);
}

void OpenFiles::dropped(const std::string& path) {
  // Readers keep the file they read, never what takes the name next: the
  // one the writers here hold, or the bytes they fetched before.
  for (auto& [fh, h] : handles_) {
    if (h.file || !at_or_under(h.path, path)) continue;
    if (auto w = inodes_.writers_of(h.ino)) h.writers = std::move(w);
    h.path.clear();
  }
  for (const auto& p : keys_under(files_, path)) {
    files_[p]->removed = true;
    files_.erase(p);
  }
  for (const auto& p : keys_under(queued_hashes_, path)) queued_hashes_.erase(p);
  std::lock_guard lock(cache_mu_);
  cache_.remove_tree(path);
}

// ---- open files ----

std::shared_ptr<OpenFileEntry> OpenFiles::create(const std::string& path, uint64_t ino, int flags, uint64_t& fh) {
  // A new file under the name: whatever was open under it keeps its own bytes.
  if (auto it = files_.find(path); it != files_.end()) {
    it->second->removed = true;
    files_.erase(it);
  }
  invalidate(path);
  fh = next_fh_++;
  auto file = file_for(path);
  Handle h{path, ino, file};
  h.append = (flags & O_APPEND) != 0;  // as at open
  hold(fh, std::move(h), file);
  return file;
}

std::shared_ptr<OpenFileEntry> OpenFiles::file_of(std::optional<uint64_t> fh,
                                                  const std::optional<std::string>& path) const {
  if (auto it = fh ? handles_.find(*fh) : handles_.end(); it != handles_.end() && it->second.file)
    return it->second.file;
  return path ? writers(*path) : nullptr;
}

int OpenFiles::resize(OpenFileEntry& file, uint64_t size) {
  // A size the file has already (an O_TRUNC open of an empty file) is no
  // change: marked changed, the close would store the writers' file again
  // over a version that arrived from elsewhere meanwhile.
  if (size == file.buffer.size()) return 0;
  if (const int rc = resize_buffer(file, size)) return rc;
  file.flushed = false;
  file.synced.clear();
  file.mtime = changed_now(file.mtime);
  return 0;
}

int OpenFiles::truncate_stored(const std::string& path, uint64_t size) {
  OpenFileEntry temp{path, {}, std::nullopt, {}, false, false};
  if (const int rc = fetch_for_write(path, temp)) return rc;
  // Already of that size: nothing to store.
  if (temp.buffer.size() == size) return 0;
  temp.base_hashes.reset();
  temp.mtime = now_realtime();
  if (const int rc = resize_buffer(temp, size)) return rc;
  if (const int rc = write_back(next_fh_++, temp, "truncate")) return rc;
  invalidate(path);
  return 0;
}

void OpenFiles::hold(uint64_t fh, Handle h, const std::shared_ptr<OpenFileEntry>& writers) {
  inodes_.opened(h.ino, writers);
  handles_[fh] = std::move(h);
}

std::shared_ptr<OpenFileEntry> OpenFiles::file_for(const std::string& path) {
  auto& slot = files_[path];
  if (!slot) {
    slot = std::make_shared<OpenFileEntry>(OpenFileEntry{path, {}, std::nullopt, {}, false, false});
    slot->mtime = now_realtime();
  }
  return slot;
}

void OpenFiles::pin_readers(const std::string& path) {
  for (auto& [fh, h] : handles_) {
    if (h.file || h.bytes || !at_or_under(h.path, path) || inodes_.writers_of(h.ino)) continue;
    const HeldFile* ignored = nullptr;
    // A reader that cannot get its bytes now meets the error at its read.
    reader_bytes(h, h.ino, ignored);
  }
}

void OpenFiles::invalidate(const std::string& path) {
  std::lock_guard lock(cache_mu_);
  cache_.remove(path);
}

const OpenFileEntry* OpenFiles::open_entry(uint64_t fh) const {
  auto it = handles_.find(fh);
  return it == handles_.end() ? nullptr : it->second.file.get();
}

size_t OpenFiles::cached_files() {
  std::lock_guard lock(cache_mu_);
  return cache_.size();
}

uint64_t OpenFiles::cache_used() {
  std::lock_guard lock(cache_mu_);
  return cache_.used();
}

void OpenFiles::remember_written(OpenFileEntry& e, const std::string& hash) {
  e.synced = hash.empty() ? std::string() : fmt::format("{}:{}", e.buffer.size(), hash);
  const auto ino = inodes_.inode_of(e.path);
  if (!ino) return;
  // The inode shows what its writers stored, at the time of their last
  // change; without a hash it takes up the next record it meets.
  Inode& n = inodes_.at(*ino);
  n.time = e.mtime;
  if (hash.empty()) n.version.reset();
  else n.version = Version{e.buffer.size(), hash, 0};
}

int OpenFiles::fetch_for_write(const std::string& path, OpenFileEntry& e) {
  try {
    e.buffer = pull_to_temp_and_read(*client_, path, max_file_bytes_);
    e.base_hashes = chunk_hashes(e.buffer);
    return 0;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  } catch (const std::exception& pull_error) {
    // Starting empty is right only for a file the daemon does not hold; a
    // stored file it cannot deliver now would be replaced by what is written.
    try {
      client_->request_attr(path);
    } catch (const std::exception& attr_error) {
      if (is_not_found(attr_error)) {
        e.buffer = {};
        e.base_hashes.reset();
        return 0;
      }
    }
    fs_log().warn("open: fetching '{}' failed: {}", path, describe(pull_error));
    return EIO;
  }
}

int OpenFiles::resize_buffer(OpenFileEntry& e, uint64_t size) {
  if (size > max_file_bytes_) return EFBIG;
  try {
    e.buffer.resize(size);
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  } catch (const std::exception& ex) {
    fs_log().warn("resizing the buffer of '{}' failed: {}", e.path, describe(ex));
    return errno_of_io(ex);
  }
  return 0;
}

int OpenFiles::check_current(uint64_t ino, const std::string& path, bool read_only,
                           std::optional<core::api::FileAttr>& record, std::string* hold) {
  record.reset();
  try {
    if (hold) {
      auto held = client_->request_hold(path);
      *hold = std::move(held.hold);
      record = static_cast<core::api::FileAttr&&>(std::move(held));
    } else {
      record = client_->request_attr(path);
    }
  } catch (const std::exception& e) {
    // Nothing is served that cannot be checked; a read or a fetch for
    // writing meets the failure itself.
    invalidate(path);
    // Removed elsewhere: the inode names nothing now. A writer's open is
    // looked up again by the kernel, so one that creates makes a new file
    // on a new inode instead of writing into the removed one.
    if (is_not_found(e) && !being_written(path)) {
      inodes_.detach(ino);
      return read_only ? ENOENT : ESTALE;
    }
    return 0;
  }
  {
    std::lock_guard lock(cache_mu_);
    cache_.keep_only_version(path, version_of(*record));
  }
  // An inode its writers hold here is their file, whatever the daemon holds.
  if (inodes_.writers_of(ino)) return 0;
  if (rules_.shows(ino, *record)) return 0;
  // Another version under the name since the kernel resolved it. The name's
  // inode with nothing open on it takes that version up, so the open opens
  // it: an ESTALE would have the kernel look the name up and open once more,
  // and a name changed again meanwhile (pushed every few hundred
  // milliseconds, and an open under load takes as long) failed the open.
  // With handles open on the inode, their version stays its own: the kernel
  // looks the name up again, finds the new version's inode and opens that
  // one, so what a handle reads and what its inode tells agree.
  if (inodes_.at(ino).named && !inodes_.open_here(ino)) {
    rules_.take_up(ino, *record);
    return 0;
  }
  inodes_.detach(ino);
  return ESTALE;
}

int OpenFiles::open(uint64_t ino, int flags, uint64_t& fh) {
  fh = next_fh_++;
  const auto path = inodes_.path_of(ino);
  // An inode that no longer shows its name (a stale entry of the kernel's):
  // the kernel looks the name up again.
  if (!path) return inodes_.find(ino) ? ESTALE : 0;
  const bool read_only = (flags & O_ACCMODE) == O_RDONLY;
  Handle h{*path, ino};
  // The kernel places an append at the size it last heard of, which another
  // version's size may have replaced; the buffer's end is where it goes.
  h.append = (flags & O_APPEND) != 0;
  if (!read_only) {
    // Another writer on this mount has it open: one file, as on a disk.
    if (auto it = files_.find(*path); it != files_.end()) {
      h.file = it->second;
      hold(fh, std::move(h), it->second);
      return 0;
    }
  }
  std::optional<core::api::FileAttr> record;
  std::string held;
  // A read-only open of a version still queued fetches it; replaced again
  // before that fetch, the open looks once more (a bounded number of times).
  for (int look = 1;; ++look) {
    if (const int rc = check_current(ino, *path, read_only, record, read_only ? &held : nullptr)) {
      h.hold = std::move(held);
      let_go(h);
      return rc;
    }
    if (!read_only || !record) break;
    read_version(h, *record);
    h.hold = std::move(held);
    h.held_as = *path;
    // The daemon holds the version for the first read: a rename or
    // removal before it does not take the bytes away, and an open that
    // reads nothing fetches nothing. A version it holds not (still
    // queued) is fetched now; one replaced or removed since the record
    // was read (the fetch found other bytes or none) is looked up anew,
    // as an open made after that change; one still stored that cannot be
    // fetched now is tried again at the first read.
    const HeldFile* ignored = nullptr;
    if (!h.hold.empty() || being_written(*path) || reader_bytes(h, ino, ignored, true) == 0 ||
        (!h.gone && still_stored(h)))
      break;
    if (look == kOpenLooks || !inodes_.at(ino).named || inodes_.open_here(ino)) {
      inodes_.detach(ino);
      return ESTALE;
    }
    h = Handle{*path, ino};
  }
  if (read_only) {
    // No record: made here, nothing stored yet.
    if (!record && being_written(*path)) h.bytes = std::make_shared<const HeldFile>();
    hold(fh, std::move(h));
    return 0;
  }
  auto file = std::make_shared<OpenFileEntry>(OpenFileEntry{*path, {}, std::nullopt, {}, false, false});
  if (const int rc = fetch_for_write(*path, *file)) return rc;
  // Patches go only onto the version fetched; one the record cannot name
  // (queued, no hash yet) is replaced whole.
  if (record && file->base_hashes) file->base_hash = record->blake3_hash;
  file->stored = file->base_hashes.has_value();
  if (record && file->stored) file->synced = content_of(*record);
  file->mtime = record && file->stored ? inodes_.at(ino).time : now_realtime();
  // What was fetched is what the daemon holds: a close with no change
  // in between stores nothing, so it cannot undo a change made elsewhere. A
  // file the daemon does not hold is new (the kernel keeps O_CREAT to
  // itself), and its close stores it, empty or not.
  file->flushed = file->base_hashes.has_value();
  files_[*path] = file;
  h.file = file;
  hold(fh, std::move(h), file);
  return 0;
}

bool OpenFiles::still_stored(const Handle& h) {
  try {
    return version_of(client_->request_attr(h.path)) == h.version;
  } catch (const std::exception& e) {
    return !is_not_found(e);  // unknown: the first read tries again
  }
}

void OpenFiles::let_go(Handle& h) {
  if (h.hold.empty()) return;
  if (release_hold_) {
    release_hold_(std::move(h.hold));
    h.hold.clear();
    h.held_as.clear();
    return;
  }
  try {
    client_->request_release(h.hold);
  } catch (const std::exception& e) {
    // Spent or expired already, or the daemon restarted: nothing is held.
    if (!is_not_found(e)) fs_log().debug("release of the hold on '{}' failed: {}", h.held_as, describe(e));
  }
  h.hold.clear();
  h.held_as.clear();
}

void OpenFiles::pull_version(Handle& h, const std::string& transfer) {
  if (!h.hold.empty()) {
    const std::string name = h.held_as;
    try {
      client_->request_pull_held(name, h.hold, transfer);
      h.hold.clear();  // spent
      h.held_as.clear();
      return;
    } catch (const std::exception& e) {
      if (!is_not_found(e)) throw;
      // The daemon no longer knows it (its time ran out, or the daemon
      // restarted): the name's version, checked below as ever, while the
      // handle still has the name.
      h.hold.clear();
      h.held_as.clear();
      if (h.path.empty()) throw;
    }
  }
  client_->request_pull(h.path, transfer);
}

void OpenFiles::read_version(Handle& h, const core::api::FileAttr& record) {
  let_go(h);
  h.bytes.reset();
  h.gone = false;
  h.size = record.size;
  h.hash = record.blake3_hash;
  h.arrived = record.upload_date;
  h.version = version_of(record);
  h.settled = settled(record);
  h.queued_hash.clear();
  if (auto q = queued_hashes_.find(h.path);
      record.blake3_hash.empty() && q != queued_hashes_.end() && q->second.first == record.size)
    h.queued_hash = q->second.second;
}

void OpenFiles::reopen_readers(OpenFileEntry& e) {
  std::vector<Handle*> readers;
  for (auto& [fh, h] : handles_)
    if (!h.file && inodes_.writers_of(h.ino).get() == &e) readers.push_back(&h);
  if (readers.empty()) return;
  std::optional<core::api::FileAttr> record;
  try {
    record = client_->request_attr(e.path);
  } catch (const std::exception&) {
    // none to check against: each reader takes what the daemon holds
  }
  // The daemon holds what the writers left, or nothing under the name any
  // more: the readers share the bytes the writers left.
  std::shared_ptr<const HeldFile> left;
  if (!record || (!e.synced.empty() && content_of(*record) == e.synced))
    left = std::make_shared<const HeldFile>(std::move(e.buffer));
  // Their inode (the writers') shows what they read from now on.
  if (const uint64_t ino = readers.front()->ino; inodes_.find(ino)) {
    Inode& n = inodes_.at(ino);
    if (!record) {
      n.version = Version{left->size(), {}, 0};
      n.time = e.mtime;
      inodes_.detach(ino);
    } else if (!left) {
      n.version.reset();
      rules_.shows(ino, *record);
    }
  }
  for (Handle* h : readers) {
    if (record) read_version(*h, *record);
    else {
      let_go(*h);
      *h = Handle{{}, h->ino};  // the name is no longer its file's
    }
    h->bytes = left;
    const HeldFile* ignored = nullptr;
    // Fetched now, as at a first read: a later change elsewhere does not
    // take the version away. One that cannot be fetched fails at its read.
    if (!left) reader_bytes(*h, h->ino, ignored);
  }
}

// ---- reads and writes ----

int OpenFiles::write(uint64_t ino, uint64_t fh, uint64_t offset, core::ByteView data, size_t& written) {
  auto it = handles_.find(fh);
  if (it == handles_.end() || !it->second.file) {
    const auto path = inodes_.path_of(ino);
    if (!path) return ENOENT;
    auto file = file_for(*path);
    if (it == handles_.end()) {
      hold(fh, Handle{*path, ino}, file);
      it = handles_.find(fh);
    } else if (Inode* n = inodes_.find(ino)) {
      n->writers = file;
    }
    it->second.file = std::move(file);
  }
  OpenFileEntry& e = *it->second.file;
  if (it->second.append) offset = e.buffer.size();
  if (offset > max_file_bytes_ || data.size() > max_file_bytes_ - offset) return EFBIG;
  try {
    e.buffer.write(offset, data);
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  } catch (const std::exception& ex) {
    fs_log().warn("write to the buffer of '{}' failed: {}", e.path, describe(ex));
    return errno_of_io(ex);
  }
  e.flushed = false;
  e.synced.clear();
  e.mtime = changed_now(e.mtime);
  invalidate(e.path);
  written = data.size();
  return 0;
}

int OpenFiles::read(uint64_t ino, uint64_t fh, uint64_t offset, size_t size, core::Bytes& out) {
  const HeldFile* file = nullptr;
  if (const int rc = read_source(ino, fh, file); rc != 0) return rc;
  try {
    file->read(offset, size, out);
  } catch (const std::exception& e) {
    fs_log().warn("FUSE read: reading held file failed: {}", describe(e));
    return EIO;
  }
  return 0;
}

int OpenFiles::read_source(uint64_t ino, uint64_t fh, const HeldFile*& out) {
  auto it = handles_.find(fh);
  if (it == handles_.end()) {
    // A handle this table does not know (opened while the inode had no
    // name): each read stands alone.
    const auto path = inodes_.path_of(ino);
    if (!path) return ENOENT;
    if (const OpenFileEntry* e = writers(*path).get()) {
      out = &e->buffer;
      return 0;
    }
    {
      std::lock_guard lock(cache_mu_);
      if ((unowned_bytes_ = cache_.get(*path))) {
        out = unowned_bytes_.get();
        return 0;
      }
    }
    Handle once{*path};
    try {
      const auto record = client_->request_attr(*path);
      once.version = version_of(record);
      once.settled = settled(record);
    } catch (const std::exception&) {
      // unchecked: the bytes serve this read only
    }
    const int rc = reader_bytes(once, ino, out);
    unowned_bytes_ = std::move(once.bytes);
    return rc;
  }
  // A handle that writes reads its own bytes, sent or not; one that reads
  // reads what the writers here have written, as on a disk, while they
  // hold the file.
  const Handle& h = it->second;
  // (A reader of another version than the writers', one replaced
  // elsewhere before they opened, reads its own.)
  const std::shared_ptr<OpenFileEntry> beside = h.file || h.writers ? nullptr : inodes_.writers_of(h.ino);
  const OpenFileEntry* e = h.file ? h.file.get() : h.writers ? h.writers.get() : beside.get();
  if (e) {
    out = &e->buffer;
    return 0;
  }
  return reader_bytes(it->second, ino, out);
}

int OpenFiles::reader_bytes(Handle& h, uint64_t ino, const HeldFile*& out, bool quiet) {
  if (h.bytes) {
    out = h.bytes.get();
    return 0;
  }
  // Gone (replaced from elsewhere, or its name taken here) before its bytes
  // could be fetched; a handle whose version the daemon holds for it reads
  // that version with or without its name.
  if (h.gone || (h.path.empty() && h.hold.empty())) return EIO;
  if (!h.path.empty()) {
    std::lock_guard lock(cache_mu_);
    if ((h.bytes = cache_.get(h.path, h.settled ? h.version : std::string()))) {
      out = h.bytes.get();
      return 0;
    }
  }
  const std::string transfer = temp_path("read", ino);
  const std::string name = h.path.empty() ? h.held_as : h.path;
  try {
    pull_version(h, transfer);
  } catch (const std::exception& e) {
    fs_log().warn("FUSE read: pull failed for {}: {}", name, describe(e));
    return EIO;
  }
  HeldFile content;
  try {
    content = HeldFile::take(transfer, max_file_bytes_);
  } catch (const std::exception& e) {
    fs_log().warn("FUSE read: reading temp file failed: {}", describe(e));
    return EIO;
  }
  // A handle reads the version its open found, or nothing: bytes of the
  // version that replaced it since are not passed off as its.
  bool same = !h.size || content.size() == *h.size;
  std::string hash;
  try {
    if (same) hash = content_hash(content);
    if (same && !h.hash.empty()) same = hash == h.hash;
  } catch (const std::exception& e) {
    fs_log().warn("FUSE read: reading temp file failed: {}", describe(e));
    return EIO;
  }
  // A version with no hash yet (still queued) is told by the hash of what
  // this mount queued, whether the sync pass has stored it since or not;
  // one queued elsewhere by its record's size and upload time unchanged
  // since the open, or by the hash the pass gave it at that size since
  // (a new version would have been queued anew, without a hash).
  const bool known = same && h.hash.empty() && !h.queued_hash.empty() && hash == h.queued_hash;
  if (same && !known && h.hash.empty() && h.arrived) {
    try {
      const auto now = client_->request_attr(h.path);
      same = now.size == content.size() &&
             (now.upload_date == *h.arrived || (!now.blake3_hash.empty() && now.blake3_hash == hash));
    } catch (const std::exception&) {
      same = false;
    }
  }
  if (!same) {
    h.gone = true;
    if (!quiet)
      fs_log().warn("read: '{}' was replaced after it was opened and the version opened is gone; "
                  "reads of that handle fail, a new open reads the new version",
                  name);
    return EIO;
  }
  // The inode of a version still queued, with no hash yet, learns its
  // content's hash from its bytes: a version of the same size that arrives
  // from elsewhere with a hash of its own is then told apart from the pass
  // storing this one, so no handle of this inode reads the newcomer.
  if (Inode* n = inodes_.find(ino); n && h.arrived && n->version && n->version->hash.empty() &&
                                     n->version->size == content.size() && n->version->queued_at == *h.arrived)
    n->version->hash = hash;
  // A handle with no name keeps its copy to itself: the name's entry in the
  // cache is another file's now.
  if (h.path.empty()) {
    h.bytes = std::make_shared<const HeldFile>(std::move(content));
    out = h.bytes.get();
    return 0;
  }
  std::lock_guard lock(cache_mu_);
  // Readers of the same bytes share one copy, also those of a file queued
  // in the last seconds, whose version the cache cannot hand out by name.
  if (!(h.bytes = cache_.get_same(h.path, hash)))
    h.bytes = cache_.insert(h.path, std::move(content), h.version, h.settled, hash);
  out = h.bytes.get();
  return 0;
}

// ---- write-back ----

int OpenFiles::queue_whole_file(uint64_t fh, OpenFileEntry& e, std::string_view op) {
  const std::string transfer = temp_path("write", fh);
  try {
    e.buffer.publish(transfer);
  } catch (const std::exception& ex) {
    fs_log().warn("{}: failed to write temp file: {}", op, describe(ex));
    return out_of_space(ex) ? ENOSPC : EIO;
  }
  try {
    client_->request_queue_file(transfer, e.path);
  } catch (const std::exception& ex) {
    fs_log().warn("{}: queue failed for '{}': {}", op, e.path, describe(ex));
    ::unlink(transfer.c_str());
    return out_of_space(ex) ? ENOSPC : EIO;
  }
  // What the daemon holds now is this buffer, queued: no hash to patch onto.
  e.flushed = true;
  e.stored = true;
  e.base_hashes.reset();
  e.base_hash.clear();
  // The record names no content until the sync pass stores it: what was
  // queued is known here by its hash, so the pass is not taken for a new
  // version. Unreadable now, it is known by the record alone.
  std::string hash;
  try {
    hash = content_hash(e.buffer);
    queued_hashes_[e.path] = {e.buffer.size(), hash};
    // Bounded: past the bound the oldest are told by their record alone.
    queued_order_.push_back(e.path);
    while (queued_order_.size() > kMaxQueuedHashes) {
      queued_hashes_.erase(queued_order_.front());
      queued_order_.pop_front();
    }
  } catch (const std::exception&) {
    queued_hashes_.erase(e.path);
  }
  remember_written(e, hash);
  invalidate(e.path);
  return 0;
}

bool OpenFiles::lost_elsewhere(OpenFileEntry& e, std::string_view op) {
  try {
    client_->request_attr(e.path);
    return false;
  } catch (const std::exception& ex) {
    if (!is_not_found(ex)) return false;  // the write-back meets the failure itself
  }
  fs_log().warn("{}: '{}' was moved or removed elsewhere while open here; what was written to it here is not stored",
                op, e.path);
  e.lost = true;
  // The name is the daemon's again: lookups and new opens no longer find
  // this file; the readers here keep reading it, as they would on a disk.
  if (auto t = files_.find(e.path); t != files_.end() && t->second.get() == &e) {
    // Its inode no longer shows the name: a new open there is a new file.
    if (const auto ino = inodes_.inode_of(e.path); ino && inodes_.writers_of(*ino) == t->second) inodes_.detach(*ino);
    for (auto& [fh, h] : handles_) {
      if (h.file || inodes_.writers_of(h.ino) != t->second) continue;
      h.writers = t->second;
      h.path.clear();
    }
    files_.erase(t);
  }
  return true;
}

bool OpenFiles::patch_changed_slices(OpenFileEntry& e, bool& replaced) {
  replaced = false;
  if (!e.base_hashes || e.base_hash.empty()) return false;
  const auto& base = *e.base_hashes;
  const uint64_t size = e.buffer.size();
  const uint64_t slices = (size + kSliceBytes - 1) / kSliceBytes;
  // A slice past the stored file's last chunk has nothing to replace: the
  // daemon would refuse it, so growth goes whole.
  if (slices != base.size()) return false;
  std::vector<std::array<uint8_t, 32>> now;
  std::optional<uint64_t> changed;
  core::Bytes slice, changed_bytes;
  for (uint64_t i = 0; i < slices; ++i) {
    try {
      e.buffer.read(i * kSliceBytes, kSliceBytes, slice);
    } catch (const std::exception& ex) {
      fs_log().warn("flush: reading the buffer of '{}' failed: {}", e.path, describe(ex));
      return false;
    }
    now.push_back(core::blake3_hash(slice));
    if (now.back() == base[i]) continue;
    // One patch is one version the daemon stores at once. With two, a
    // failure between them, or an open between them, would meet a version
    // nobody wrote: more than one changed slice goes whole.
    if (changed) return false;
    changed = i;
    changed_bytes = std::move(slice);
    slice = {};
  }
  std::string hash = e.base_hash;
  if (changed) {
    try {
      hash = client_->request_patch_chunk(e.path, *changed, changed_bytes, e.base_hash);
    } catch (const std::exception& ex) {
      // A refusal because another version is stored is told by the caller,
      // once it knows what became of the file.
      replaced = status_of(ex) == 409;
      if (!replaced)
        fs_log().warn("flush: patch_chunk {} chunk {} failed: {}", e.path, *changed, describe(ex));
      return false;
    }
  }
  e.base_hashes = std::move(now);
  e.base_hash = hash;
  // A daemon that did not tell the version the patch made leaves the next
  // write-back to the whole file.
  if (hash.empty()) e.base_hashes.reset();
  return true;
}

int OpenFiles::write_back(uint64_t fh, OpenFileEntry& e, std::string_view op) {
  // Removed while open: as an unlinked file's, its bytes go nowhere.
  if (e.removed) {
    e.flushed = true;
    return 0;
  }
  if (e.lost) return EIO;
  // Readers that opened the version about to be replaced and have not
  // fetched it yet do so now: the file may be removed before they read.
  pin_readers(e.path);
  bool replaced = false;
  if (patch_changed_slices(e, replaced)) {
    e.flushed = true;
    remember_written(e, e.base_hash);
    invalidate(e.path);
    return 0;
  }
  // A file the daemon held that is gone from its name was moved or removed
  // elsewhere: stored under the old name it would leave a copy behind.
  if (e.stored && lost_elsewhere(e, op)) return EIO;
  const int rc = queue_whole_file(fh, e, op);
  if (rc == 0 && replaced)
    fs_log().info("{}: '{}' was replaced since it was opened; the whole file as written here is stored", op,
                  e.path);
  return rc;
}

int OpenFiles::flush(uint64_t fh) {
  auto it = handles_.find(fh);
  if (it == handles_.end() || !it->second.file || it->second.file->flushed) return 0;
  return write_back(fh, *it->second.file, "flush");
}

void OpenFiles::release(uint64_t fh) {
  auto it = handles_.find(fh);
  if (it == handles_.end()) return;
  const uint64_t ino = it->second.ino;
  std::shared_ptr<OpenFileEntry> file = std::move(it->second.file);
  let_go(it->second);
  handles_.erase(it);
  if (file) release_writer(fh, std::move(file));
  // Once the writers' file is let go: an inode nothing else holds waits
  // among the unheld (named) or goes.
  inodes_.closed(ino);
}

void OpenFiles::release_writer(uint64_t fh, std::shared_ptr<OpenFileEntry> file) {
  // Release never patches: a buffer its flush could not send goes whole.
  if (!file->flushed && !file->removed && !file->lost && !file->buffer.empty())
    queue_whole_file(fh, *file, "release");  // logged; nothing more to do
  // The last handle gone: the table lets go of the file, and its readers
  // read on in the file as the daemon now holds it, as they would have
  // had they opened it now.
  const bool last = std::none_of(handles_.begin(), handles_.end(), [&](const auto& kv) { return kv.second.file == file; });
  if (auto t = files_.find(file->path); t != files_.end() && t->second == file && last) {
    files_.erase(t);
    // The kernel holds the size and time the open file showed; the stored
    // file's are asked for again.
    if (const auto ino = inodes_.inode_of(file->path); ino && stale_attributes_) stale_attributes_(*ino);
    reopen_readers(*file);
  }
}

}  // namespace morvane::mount
