#include "mount/mount_fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <new>
#include <system_error>

#include "core/crypto/crypto.h"
#include "mount/log.h"

namespace morvane::mount {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kTotalFiles = 1000000;
// How often one open looks at a name whose queued version is replaced
// while it fetches it, before it has the kernel look the name up again.
constexpr int kOpenLooks = 3;

timespec now_realtime() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

bool later(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

timespec just_after(timespec t) {
  if (++t.tv_nsec == 1000000000) {
    t.tv_nsec = 0;
    ++t.tv_sec;
  }
  return t;
}

// The time of a change made now: the clock, or just after `before` when the
// clock has not passed it (a coarse clock, or a clock set back).
timespec changed_now(const timespec& before) {
  const timespec now = now_realtime();
  return later(now, before) ? now : just_after(before);
}

struct stat make_attr(uint64_t ino, bool dir, mode_t perm, nlink_t links, uint64_t size, timespec time,
                      uid_t uid, gid_t gid) {
  struct stat st {};
  st.st_ino = ino;
  st.st_mode = (dir ? S_IFDIR : S_IFREG) | perm;
  st.st_nlink = links;
  st.st_size = static_cast<off_t>(size);
  st.st_blocks = static_cast<blkcnt_t>((size + 511) / 512);
  st.st_atim = st.st_mtim = st.st_ctim = time;
  st.st_uid = uid;
  st.st_gid = gid;
  st.st_blksize = 4096;
  return st;
}

// The whole chain of an error on one line, for log lines.
std::string describe(const std::exception& e) {
  std::string out;
  for (const auto& m : core::error_chain(e)) out += (out.empty() ? "" : ": ") + m;
  return out;
}

// The status of the daemon's refusal in the error or nested in it; 0 for
// other failures.
long status_of(const std::exception& e) {
  if (const auto* s = dynamic_cast<const StatusError*>(&e)) return s->status();
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    return status_of(inner);
  } catch (...) {
  }
  return 0;
}

// A daemon failure as the kernel sees it: the daemon's 404 is "no such
// file", its 400 a name or request it refuses, anything else an I/O error.
int errno_of(const std::exception& e) {
  switch (status_of(e)) {
    case 404: return ENOENT;
    case 400: return EINVAL;
    default: return EIO;
  }
}

// What tells stored versions of a file apart in the daemon's record.
std::string version_of(const core::api::FileAttr& f) {
  return fmt::format("{}:{}:{}:{}:{}", f.size, f.chunks_count, f.upload_date, f.is_dir ? 1 : 0, f.blake3_hash);
}

// A file still queued has no hash yet, and its record stamps the version in
// whole seconds: one queued in the last moments may yet be replaced by one
// of the same size within its second.
bool settled(const core::api::FileAttr& f) {
  return !f.blake3_hash.empty() || f.upload_date < static_cast<int64_t>(::time(nullptr)) - 2;
}

// Longest virtual path the daemon takes, and longest name a folder here can
// hand back to the programs that copy files out.
constexpr size_t kMaxPathBytes = 4096;
constexpr size_t kMaxNameBytes = 255;

bool is_c1_at(std::string_view s, size_t i) {
  return static_cast<unsigned char>(s[i]) == 0xC2 && i + 1 < s.size() &&
         static_cast<unsigned char>(s[i + 1]) >= 0x80 && static_cast<unsigned char>(s[i + 1]) <= 0x9F;
}

// Why the daemon refuses a name: C0 controls, DEL and C1 controls (U+0080 to
// U+009F) are never stored. Empty when the name is fine.
std::string_view refused_because(std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F || is_c1_at(name, i)) return "it holds a control character";
  }
  return {};
}

// A name for a log line: control characters written as escapes.
std::string printable(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c < 0x20 || c == 0x7F) out += fmt::format("\\x{:02x}", c);
    else if (is_c1_at(name, i)) out += fmt::format("\\u{:04x}", static_cast<unsigned char>(name[++i]));
    else out += name[i];
  }
  return out;
}

// The errno of a failed file operation; EIO for anything else.
int errno_of_io(const std::exception& e) {
  if (const auto* s = dynamic_cast<const std::system_error*>(&e); s && s->code().category() == std::generic_category())
    return s->code().value();
  return EIO;
}

// The daemon's 507 (its disk is full), or a full /tmp here: the writer
// hears "No space left on device", not an I/O error.
bool out_of_space(const std::exception& e) {
  if (status_of(e) == 507) return true;
  if (const auto* s = dynamic_cast<const std::system_error*>(&e);
      s && s->code().category() == std::generic_category() && (s->code().value() == ENOSPC || s->code().value() == EDQUOT))
    return true;
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    return out_of_space(inner);
  } catch (...) {
  }
  return false;
}

spdlog::logger& fs_log() { return log(kTargetFs); }

uint64_t random_u64() {
  uint64_t n = 0;
  core::random_fill(reinterpret_cast<uint8_t*>(&n), sizeof n);
  return n;
}

}  // namespace

std::string join_virtual_path(std::string_view parent, std::string_view name) {
  if (parent.empty() || parent == "/") return std::string(name);
  while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
  return std::string(parent) + "/" + std::string(name);
}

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

MountFs::MountFs(std::shared_ptr<DaemonApi> client, uint64_t cache_mb, uint64_t max_file_bytes,
                 ReadCache::Clock clock)
    : client_(std::move(client)),
      cache_(cache_mb > std::numeric_limits<uint64_t>::max() / kMiB ? std::numeric_limits<uint64_t>::max()
                                                                     : cache_mb * kMiB,
             std::move(clock)),
      max_file_bytes_(max_file_bytes) {
  local_dirs_.insert("/");
}

// ---- paths and inodes ----

namespace {

timespec upload_time(const core::api::FileAttr& f) {
  return timespec{static_cast<time_t>(std::max<int64_t>(f.upload_date, 0)), 0};
}

}  // namespace

Version MountFs::version_of_record(const core::api::FileAttr& f) const {
  if (!f.blake3_hash.empty()) return Version{f.size, f.blake3_hash, 0};
  if (auto q = queued_hashes_.find(f.virtual_path); q != queued_hashes_.end() && q->second.first == f.size)
    return Version{f.size, q->second.second, 0};
  return Version{f.size, {}, f.upload_date};
}

bool MountFs::shows(uint64_t ino, const core::api::FileAttr& f) {
  Inode& n = inodes_.at(ino);
  if (n.is_dir != f.is_dir) return false;
  if (f.is_dir) return true;
  Version now = version_of_record(f);
  if (!f.blake3_hash.empty()) queued_hashes_.erase(f.virtual_path);  // the record names its content now
  if (!n.version) {
    // Made here, or written back without a hash to tell: it takes up the
    // record, at a time never earlier than one shown.
    const timespec t = upload_time(f);
    if (later(t, n.time)) n.time = t;
    n.version = std::move(now);
    return true;
  }
  if (!n.version->same_as(now)) return false;
  // The pass storing a version queued elsewhere names its hash; the time stays.
  if (n.version->hash.empty()) n.version = std::move(now);
  return true;
}

uint64_t MountFs::inode_for_record(const std::string& path, const core::api::FileAttr& f) {
  std::optional<timespec> before;
  if (const auto named = inodes_.inode_of(path)) {
    if (shows(*named, f)) return *named;
    if (!inodes_.at(*named).is_dir) before = inodes_.at(*named).time;
  }
  const uint64_t ino = inodes_.add(path, f.is_dir);
  if (f.is_dir) return ino;
  Inode& n = inodes_.at(ino);
  n.version = version_of_record(f);
  // A new version shows its upload time, never earlier than the time the
  // name showed before (then just after it), even when it was stamped
  // before a change made here.
  n.time = upload_time(f);
  if (before && !later(n.time, *before)) n.time = just_after(*before);
  return ino;
}

void MountFs::forget(uint64_t ino, uint64_t count) { inodes_.forget(ino, count); }

void MountFs::hold(uint64_t fh, Handle h, const std::shared_ptr<OpenFileEntry>& writers) {
  inodes_.opened(h.ino, writers);
  handles_[fh] = std::move(h);
}

int MountFs::stale(uint64_t ino, EntryReply& out) {
  const bool open_here = inodes_.open_here(ino);
  if (open_here) {
    out.ino = ino;
    out.attr = held_attr(ino, inodes_.at(ino));
  }
  inodes_.detach(ino);
  return open_here ? 0 : ESTALE;
}

OpenFileEntry* MountFs::first_open_entry(const std::string& path) {
  auto it = open_files_.find(path);
  return it == open_files_.end() ? nullptr : it->second.get();
}

bool MountFs::has_open_entry(const std::string& path) const { return open_files_.count(path) > 0; }

std::shared_ptr<OpenFileEntry> MountFs::open_file_for(const std::string& path) {
  auto& slot = open_files_[path];
  if (!slot) {
    slot = std::make_shared<OpenFileEntry>(OpenFileEntry{path, {}, std::nullopt, {}, false, false});
    slot->mtime = now_realtime();
  }
  return slot;
}

void MountFs::move_paths(const std::string& from, const std::string& to) {
  const auto renamed = [&](const std::string& p) { return to + p.substr(from.size()); };
  // The names moved onto lose what they named.
  drop_paths(to);
  inodes_.move(from, to);
  for (const auto& p : keys_under(open_files_, from)) {
    auto file = std::move(open_files_[p]);
    open_files_.erase(p);
    file->path = renamed(p);
    open_files_[file->path] = std::move(file);
  }
  for (auto& [fh, h] : handles_)
    if (at_or_under(h.path, from)) h.path = renamed(h.path);
  for (const auto& p : keys_under(local_dirs_, from)) {
    local_dirs_.erase(p);
    local_dirs_.insert(renamed(p));
  }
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

void MountFs::drop_paths(const std::string& path) {
  // Readers keep the file they read, never what takes the name next: the
  // one the writers here hold, or the bytes they fetched before.
  for (auto& [fh, h] : handles_) {
    if (h.file || !at_or_under(h.path, path)) continue;
    if (auto w = inodes_.writers_of(h.ino)) h.writers = std::move(w);
    h.path.clear();
  }
  for (const auto& p : keys_under(open_files_, path)) {
    open_files_[p]->removed = true;
    open_files_.erase(p);
  }
  inodes_.detach_under(path);
  for (const auto& p : keys_under(local_dirs_, path)) local_dirs_.erase(p);
  for (const auto& p : keys_under(queued_hashes_, path)) queued_hashes_.erase(p);
  std::lock_guard lock(cache_mu_);
  cache_.remove_tree(path);
}

void MountFs::pin_readers(const std::string& path) {
  for (auto& [fh, h] : handles_) {
    if (h.file || h.bytes || !at_or_under(h.path, path) || inodes_.writers_of(h.ino)) continue;
    const HeldFile* ignored = nullptr;
    // A reader that cannot get its bytes now meets the error at its read.
    reader_bytes(h, h.ino, ignored);
  }
}

int MountFs::check_name(std::string_view op, std::string_view name, const std::string& path) {
  if (const auto why = refused_because(name); !why.empty()) {
    fs_log().warn("{}: the name '{}' cannot be stored: {}", op, printable(name), why);
    return EINVAL;
  }
  if (name.size() > kMaxNameBytes) {
    fs_log().warn("{}: the name '{}' cannot be stored: it is longer than {} bytes", op, printable(name),
                  kMaxNameBytes);
    return ENAMETOOLONG;
  }
  if (path.size() > kMaxPathBytes) {
    fs_log().warn("{}: the path '{}' cannot be stored: it is longer than {} bytes", op, path, kMaxPathBytes);
    return ENAMETOOLONG;
  }
  return 0;
}

void MountFs::invalidate(const std::string& path) {
  std::lock_guard lock(cache_mu_);
  cache_.remove(path);
}

std::optional<uint64_t> MountFs::inode_of(const std::string& path) const { return inodes_.inode_of(path); }

std::optional<std::string> MountFs::path_of(uint64_t ino) const { return inodes_.path_of(ino); }

const OpenFileEntry* MountFs::open_entry(uint64_t fh) const {
  auto it = handles_.find(fh);
  return it == handles_.end() ? nullptr : it->second.file.get();
}

size_t MountFs::cached_files() {
  std::lock_guard lock(cache_mu_);
  return cache_.size();
}

uint64_t MountFs::cache_used() {
  std::lock_guard lock(cache_mu_);
  return cache_.used();
}

// ---- attributes ----

struct stat MountFs::root_attr() const {
  return make_attr(kRootInode, true, 0755, 2, 0, inodes_.at(kRootInode).time, getuid(), getgid());
}

struct stat MountFs::open_attr(uint64_t ino, const OpenFileEntry& e) const {
  return make_attr(ino, false, 0644, 1, e.buffer.size(), e.mtime, getuid(), getgid());
}

struct stat MountFs::daemon_attr(uint64_t ino, const core::api::FileAttr& f) const {
  const timespec t = f.is_dir ? upload_time(f) : inodes_.at(ino).time;
  return make_attr(ino, f.is_dir, f.is_dir ? 0755 : 0644, 1, f.size, t, getuid(), getgid());
}

struct stat MountFs::held_attr(uint64_t ino, const Inode& n) const {
  if (auto w = n.writers.lock()) return open_attr(ino, *w);
  if (n.is_dir) return local_dir_attr(ino);
  return make_attr(ino, false, 0644, 1, n.version ? n.version->size : 0, n.time, getuid(), getgid());
}

void MountFs::remember_written(OpenFileEntry& e, const std::string& hash) {
  e.synced = hash.empty() ? std::string() : fmt::format("{}:{}", e.buffer.size(), hash);
  const auto ino = inode_of(e.path);
  if (!ino) return;
  // The inode shows what its writers stored, at the time of their last
  // change; without a hash it takes up the next record it meets.
  Inode& n = inodes_.at(*ino);
  n.time = e.mtime;
  if (hash.empty()) n.version.reset();
  else n.version = Version{e.buffer.size(), hash, 0};
}

struct stat MountFs::local_dir_attr(uint64_t ino) const {
  const Inode* n = inodes_.find(ino);
  return make_attr(ino, true, 0755, 2, 0, n ? n->time : now_realtime(), getuid(), getgid());
}

int MountFs::attr_from_daemon(const std::string& path, std::optional<uint64_t> ino, EntryReply& out) {
  try {
    const auto f = client_->request_attr(path);
    // Another kind or another version under the inode's name: the name has
    // a new inode, and this one answers for the handles open on it.
    if (ino && !shows(*ino, f)) return stale(*ino, out);
    out.ino = ino ? *ino : inode_for_record(f.virtual_path, f);
    out.attr = daemon_attr(out.ino, f);
    return 0;
  } catch (const std::exception& e) {
    // A daemon that cannot answer must not make files look absent: editors
    // and tools would create them afresh over the stored ones.
    if (!is_not_found(e) && !local_dirs_.count(path)) {
      if (status_of(e) == 400) fs_log().warn("the daemon refuses the path '{}': {}", printable(path), describe(e));
      // No answer at all (out of descriptors, the daemon gone): the kernel
      // hears EIO, and the log says why.
      if (status_of(e) == 0) fs_log().warn("asking the daemon about '{}' failed: {}", printable(path), describe(e));
      return errno_of(e);
    }
  }
  // No record: a directory made here, or one that exists only as the
  // parent of stored files (listed by readdir, so it must be enterable).
  bool is_dir = local_dirs_.count(path) > 0;
  if (!is_dir) {
    try {
      is_dir = !client_->request_list_files(path).empty();
    } catch (const std::exception& e) {
      return errno_of(e);
    }
  }
  // The kernel's inode names something gone: ESTALE has it look the name up
  // again (an open with O_CREAT then creates it) where ENOENT would fail; a
  // file open here answers for itself.
  if (!is_dir) return ino ? stale(*ino, out) : ENOENT;
  if (ino && !inodes_.at(*ino).is_dir) return stale(*ino, out);
  out.ino = ino ? *ino : inodes_.of_kind(path, true);
  out.attr = local_dir_attr(out.ino);
  return 0;
}

// ---- namespace ----

int MountFs::lookup(uint64_t parent, std::string_view name, EntryReply& out) {
  if (parent == kRootInode && name == ".") {
    out = {kRootInode, root_attr()};
    return 0;
  }
  const std::string path = join_virtual_path(inodes_.parent_path(parent), name);
  if (const int rc = check_name("lookup", name, path)) return rc;
  if (auto e = open_files_.find(path); e != open_files_.end()) {
    out.ino = inodes_.of_kind(path, false);
    inodes_.at(out.ino).writers = e->second;
    out.attr = open_attr(out.ino, *e->second);
  } else if (const int rc = attr_from_daemon(path, std::nullopt, out)) {
    return rc;
  }
  inodes_.looked_up(out.ino);  // the kernel holds it until it forgets it
  return 0;
}

int MountFs::getattr(uint64_t ino, struct stat& out) {
  if (ino == kRootInode) {
    out = root_attr();
    return 0;
  }
  const Inode* found = inodes_.find(ino);
  if (!found) return ENOENT;
  const Inode& n = *found;
  // A file written here answers for itself, named or not.
  if (auto w = n.writers.lock()) {
    out = open_attr(ino, *w);
    return 0;
  }
  EntryReply reply;
  int rc = 0;
  if (!n.named) rc = stale(ino, reply);
  else if (const OpenFileEntry* e = first_open_entry(n.path)) reply.attr = open_attr(ino, *e);
  else rc = attr_from_daemon(n.path, ino, reply);
  if (rc == 0) out = reply.attr;
  return rc;
}

int MountFs::readdir(uint64_t ino, uint64_t offset, std::vector<DirEntryReply>& out) {
  out.clear();
  const auto path = path_of(ino);
  if (!path) return ENOENT;
  const std::string dir = *path == "/" ? "" : *path;
  std::vector<core::api::FileEntry> listing;
  try {
    listing = client_->request_list_files(dir);
  } catch (const std::exception& e) {
    fs_log().warn("readdir error: {}", describe(e));
    return EIO;
  }
  std::vector<DirEntryReply> all{{".", kRootInode, true, 0}, {"..", kRootInode, true, 0}};
  std::set<std::string, std::less<>> names{".", ".."};
  for (const auto& f : listing) {
    std::string_view rest = f.virtual_path;
    if (!dir.empty() && rest.starts_with(dir)) rest.remove_prefix(dir.size());
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    const size_t slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    if (name.empty() || names.count(name)) continue;
    names.emplace(name);
    const bool is_dir = f.is_dir || slash != std::string_view::npos;
    all.push_back({std::string(name), inodes_.of_kind(join_virtual_path(*path, name), is_dir), is_dir, 0});
  }
  // Files made here and not yet stored are the folder's as much as stored
  // ones: ls, find and rm -r see them.
  for (const auto& [p, _] : open_files_) {
    if (!dir.empty() && !(p.size() > dir.size() && at_or_under(p, dir))) continue;
    std::string_view rest = p;
    if (!dir.empty()) rest.remove_prefix(dir.size() + 1);
    const size_t slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    if (name.empty() || names.count(name)) continue;
    names.emplace(name);
    const bool is_dir = slash != std::string_view::npos;
    all.push_back({std::string(name), inodes_.of_kind(join_virtual_path(*path, name), is_dir), is_dir, 0});
  }
  for (uint64_t i = offset; i < all.size(); ++i) {
    all[i].next_offset = i + 1;
    out.push_back(std::move(all[i]));
  }
  return 0;
}

int MountFs::mkdir(uint64_t parent, std::string_view name, EntryReply& out) {
  const std::string path = join_virtual_path(inodes_.parent_path(parent), name);
  if (const int rc = check_name("mkdir", name, path)) return rc;
  try {
    client_->request_create_dir(path);
  } catch (const std::exception& e) {
    fs_log().warn("mkdir: failed to persist '{}' to daemon: {}", path, describe(e));
    return errno_of(e) == EINVAL ? EINVAL : EIO;
  }
  local_dirs_.insert(path);
  out.ino = inodes_.of_kind(path, true);
  out.attr = local_dir_attr(out.ino);
  inodes_.looked_up(out.ino);
  return 0;
}

int MountFs::mknod(uint64_t parent, std::string_view name, mode_t mode, uid_t uid, gid_t gid,
                   EntryReply& out) {
  if ((mode & 0100000) == 0) return EOPNOTSUPP;
  const std::string path = join_virtual_path(inodes_.parent_path(parent), name);
  if (const int rc = check_name("mknod", name, path)) return rc;
  drop_paths(path);
  out.ino = inodes_.add(path, false);
  // Held by the table alone until a handle opens it.
  auto file = open_file_for(path);
  Inode& n = inodes_.at(out.ino);
  n.writers = file;
  inodes_.looked_up(out.ino);
  out.attr = make_attr(out.ino, false, 0644, 1, 0, file->mtime, uid, gid);
  return 0;
}

int MountFs::create(uint64_t parent, std::string_view name, EntryReply& out, uint64_t& fh, int flags) {
  const std::string path = join_virtual_path(inodes_.parent_path(parent), name);
  if (const int rc = check_name("create", name, path)) return rc;
  // A new file under the name: whatever was open under it keeps its own bytes.
  if (auto it = open_files_.find(path); it != open_files_.end()) {
    it->second->removed = true;
    open_files_.erase(it);
  }
  invalidate(path);
  // A new file: a new inode, whatever the name showed before.
  out.ino = inodes_.add(path, false);
  fh = next_fh_++;
  auto file = open_file_for(path);
  Handle h{path, out.ino, file};
  h.append = (flags & O_APPEND) != 0;  // as at open
  hold(fh, std::move(h), file);
  out.attr = open_attr(out.ino, *file);
  inodes_.looked_up(out.ino);
  return 0;
}

int MountFs::unlink(uint64_t parent, std::string_view name) {
  const std::string path = join_virtual_path(inodes_.parent_path(parent), name);
  keep_folder_of(path);
  // As on a disk, what is open keeps reading the removed file.
  pin_readers(path);
  try {
    client_->request_delete_file(path);
  } catch (const std::exception& e) {
    // A file that so far lives only in an open buffer is unknown to the
    // daemon; removing it here is the whole removal.
    if (!(is_not_found(e) && has_open_entry(path))) return errno_of(e);
  }
  // Handles still open keep their bytes; nothing of them is stored again.
  drop_paths(path);
  return 0;
}

int MountFs::rmdir(uint64_t parent, std::string_view name) {
  const std::string path = join_virtual_path(inodes_.parent_path(parent), name);
  // A file being written here is in the folder before the daemon holds it.
  for (const auto& p : keys_under(open_files_, path))
    if (p != path) return ENOTEMPTY;
  try {
    if (!client_->request_list_files(path).empty()) return ENOTEMPTY;
    keep_folder_of(path);
    client_->request_delete_file(path);
  } catch (const std::exception& e) {
    return errno_of(e);
  }
  drop_paths(path);
  return 0;
}

int MountFs::replace_check(const std::string& from, const std::string& to) {
  try {
    const auto source = client_->request_attr(from);
    const auto target = client_->request_attr(to);
    if (source.is_dir != target.is_dir) return target.is_dir ? EISDIR : ENOTDIR;
    if (target.is_dir && !client_->request_list_files(to).empty()) return ENOTEMPTY;
    return 0;
  } catch (const std::exception& e) {
    return errno_of(e);
  }
}

int MountFs::rename_replacing(const std::string& from, const std::string& to) {
  try {
    client_->request_rename(from, to);
    return 0;
  } catch (const std::exception& e) {
    // A source the daemon lacks is no failure of its own: a file not yet
    // stored, or one gone meanwhile; the caller knows which.
    if (!is_not_found(e)) return log_rename_failure(from, to, e);
    if (from == to) return ENOENT;
    // The daemon refuses a source it lacks and a name it already holds with
    // the same 404; only the second is a rename onto a stored file.
    const int rc = replace_check(from, to);
    if (rc == EIO) log_rename_failure(from, to, e);
    if (rc == ENOENT || rc == EIO) return rc;
    if (rc != 0) return rc;
  }
  // A rename replaces its target, as an editor's save expects: the stored
  // target is moved aside, the rename sent again, and the old target deleted
  // only once the rename has taken, so no failure loses either file.
  const std::string aside = fmt::format("{}.morvane_replaced_{:016x}", to, random_u64());
  try {
    client_->request_rename(to, aside);
  } catch (const std::exception& e) {
    return log_rename_failure(to, aside, e);
  }
  try {
    client_->request_rename(from, to);
  } catch (const std::exception& e) {
    try {
      client_->request_rename(aside, to);
    } catch (const std::exception& back) {
      fs_log().warn("rename: could not put '{}' back as '{}': {}", aside, to, describe(back));
    }
    return log_rename_failure(from, to, e);
  }
  try {
    client_->request_delete_file(aside);
  } catch (const std::exception& e) {
    fs_log().warn("rename: could not delete the replaced '{}': {}", aside, describe(e));
  }
  return 0;
}

int MountFs::rename(uint64_t parent, std::string_view name, uint64_t new_parent, std::string_view new_name) {
  const std::string from = join_virtual_path(inodes_.parent_path(parent), name);
  const std::string to = join_virtual_path(inodes_.parent_path(new_parent), new_name);
  if (const int rc = check_name("rename", new_name, to)) return rc;
  if (parent != new_parent) keep_folder_of(from);
  // Readers of a file about to be replaced keep the version they opened.
  if (from != to) pin_readers(to);
  if (const int rc = rename_replacing(from, to)) {
    // A file not yet written back is unknown to the daemon: it moves here
    // and reaches the daemon under its new name, replacing what is stored
    // there now.
    if (!(rc == ENOENT && has_open_entry(from))) return rc;
    if (from != to)
      if (const int removed = remove_replaced(to)) return removed;
  }
  if (from == to) return 0;
  move_paths(from, to);
  return 0;
}

int MountFs::remove_replaced(const std::string& to) {
  try {
    if (client_->request_attr(to).is_dir) return EISDIR;
    client_->request_delete_file(to);
  } catch (const std::exception& e) {
    if (!is_not_found(e)) return errno_of(e);
  }
  return 0;
}

int MountFs::log_rename_failure(const std::string& from, const std::string& to, const std::exception& e) {
  fs_log().warn("rename: daemon persist failed '{}' \u2192 '{}': {}", from, to, describe(e));
  return errno_of(e);
}

// As on any file system, removing a folder's last entry leaves the folder:
// the kernel, rm -r and the shell still hold it. One the daemon knows only
// from the paths stored below it would vanish with them, so it gets a
// record of its own first.
void MountFs::keep_folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return;  // in the root
  const std::string folder = path.substr(0, slash);
  if (local_dirs_.count(folder)) return;
  try {
    client_->request_attr(folder);
    return;
  } catch (const std::exception& e) {
    if (!is_not_found(e)) return;  // the removal meets the failure itself
  }
  try {
    client_->request_create_dir(folder);
  } catch (const std::exception& e) {
    fs_log().warn("keeping the folder '{}' failed: {}", folder, describe(e));
  }
}

void MountFs::statfs(struct statvfs& out) {
  core::api::QuotaInfo quota;
  try {
    quota = client_->request_quota();
  } catch (const std::exception&) {
    quota = {};  // counts from zero bytes; df still answers
  }
  out = {};
  const uint64_t blocks = (quota.contributed_bytes + 4095) / 4096;
  const uint64_t used = (quota.used_bytes + 4095) / 4096;
  const uint64_t free_blocks = blocks > used ? blocks - used : 0;
  const uint64_t files = inodes_.named();
  out.f_bsize = 4096;
  out.f_frsize = 4096;
  out.f_blocks = blocks;
  out.f_bfree = free_blocks;
  out.f_bavail = free_blocks;
  out.f_files = kTotalFiles;
  out.f_ffree = kTotalFiles > files ? kTotalFiles - files : 0;
  out.f_favail = out.f_ffree;
  out.f_namemax = 255;
}

uint64_t MountFs::opendir() { return next_fh_++; }

// ---- open files ----

int MountFs::fetch_for_write(const std::string& path, OpenFileEntry& e) {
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

int MountFs::resize_buffer(OpenFileEntry& e, uint64_t size) {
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

int MountFs::check_current(uint64_t ino, const std::string& path, bool read_only,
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
    if (is_not_found(e) && !has_open_entry(path)) {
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
  if (shows(ino, *record)) return 0;
  // Another version under the name since the kernel resolved it. The name's
  // inode with nothing open on it takes that version up, so the open opens
  // it: an ESTALE would have the kernel look the name up and open once more,
  // and a name changed again meanwhile (pushed every few hundred
  // milliseconds, and an open under load takes as long) failed the open.
  // With handles open on the inode, their version stays its own: the kernel
  // looks the name up again, finds the new version's inode and opens that
  // one, so what a handle reads and what its inode tells agree.
  if (inodes_.at(ino).named && !inodes_.open_here(ino)) {
    take_up(ino, *record);
    return 0;
  }
  inodes_.detach(ino);
  return ESTALE;
}

void MountFs::take_up(uint64_t ino, const core::api::FileAttr& record) {
  Inode& n = inodes_.at(ino);
  const timespec before = n.time;
  n.version = version_of_record(record);
  // As a new inode would show it: its upload time, never earlier than the
  // time the name showed before.
  n.time = upload_time(record);
  if (!later(n.time, before)) n.time = just_after(before);
  // The size and time the kernel holds for the inode are the old version's.
  if (stale_attributes_) stale_attributes_(ino);
}

int MountFs::open(uint64_t ino, int flags, uint64_t& fh) {
  fh = next_fh_++;
  const auto path = path_of(ino);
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
    if (auto it = open_files_.find(*path); it != open_files_.end()) {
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
    if (!h.hold.empty() || has_open_entry(*path) || reader_bytes(h, ino, ignored, true) == 0 ||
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
    if (!record && has_open_entry(*path)) h.bytes = std::make_shared<const HeldFile>();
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
  open_files_[*path] = file;
  h.file = file;
  hold(fh, std::move(h), file);
  return 0;
}

bool MountFs::still_stored(const Handle& h) {
  try {
    return version_of(client_->request_attr(h.path)) == h.version;
  } catch (const std::exception& e) {
    return !is_not_found(e);  // unknown: the first read tries again
  }
}

void MountFs::let_go(Handle& h) {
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

void MountFs::pull_version(Handle& h, const std::string& transfer) {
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

void MountFs::read_version(Handle& h, const core::api::FileAttr& record) {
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

void MountFs::reopen_readers(OpenFileEntry& e) {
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
      shows(ino, *record);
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

int MountFs::setattr(uint64_t ino, std::optional<uint64_t> fh, std::optional<uint64_t> size, struct stat& out) {
  const auto path = path_of(ino);
  std::shared_ptr<OpenFileEntry> file;
  if (auto it = fh ? handles_.find(*fh) : handles_.end(); it != handles_.end()) file = it->second.file;
  if (!file && path) {
    if (auto it = open_files_.find(*path); it != open_files_.end()) file = it->second;
  }
  if (size && file) {
    // A size the file has already (an O_TRUNC open of an empty file) is no
    // change: marked changed, the close would store the writers' file again
    // over a version that arrived from elsewhere meanwhile.
    if (*size != file->buffer.size()) {
      if (const int rc = resize_buffer(*file, *size)) return rc;
      file->flushed = false;
      file->synced.clear();
      file->mtime = changed_now(file->mtime);
    }
  } else if (size && path && !local_dirs_.count(*path)) {
    // truncate(2) on a file no handle holds: change the stored file itself,
    // whole, so no slice lands on another version.
    OpenFileEntry temp{*path, {}, std::nullopt, {}, false, false};
    if (const int rc = fetch_for_write(*path, temp)) return rc;
    // Already of that size: nothing to store.
    if (temp.buffer.size() != *size) {
      temp.base_hashes.reset();
      temp.mtime = now_realtime();
      if (const int rc = resize_buffer(temp, *size)) return rc;
      if (const int rc = write_back(next_fh_++, temp, "truncate")) return rc;
      invalidate(*path);
    }
  }
  // A handle's file removed from the namespace (here or elsewhere) still
  // answers for itself.
  if (file && (file->removed || file->lost)) {
    out = open_attr(ino, *file);
    return 0;
  }
  return getattr(ino, out);
}

int MountFs::write(uint64_t ino, uint64_t fh, uint64_t offset, core::ByteView data, size_t& written) {
  auto it = handles_.find(fh);
  if (it == handles_.end() || !it->second.file) {
    const auto path = path_of(ino);
    if (!path) return ENOENT;
    auto file = open_file_for(*path);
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

int MountFs::read(uint64_t ino, uint64_t fh, uint64_t offset, size_t size, core::Bytes& out) {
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

int MountFs::read_source(uint64_t ino, uint64_t fh, const HeldFile*& out) {
  auto it = handles_.find(fh);
  if (it == handles_.end()) {
    // A handle this table does not know (opened while the inode had no
    // name): each read stands alone.
    const auto path = path_of(ino);
    if (!path) return ENOENT;
    if (const OpenFileEntry* e = first_open_entry(*path)) {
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

namespace {

std::string content_hash(const HeldFile& file) {
  core::Blake3Hasher hasher;
  core::Bytes slice;
  for (uint64_t at = 0; at < file.size(); at += kSliceBytes) {
    file.read(at, kSliceBytes, slice);
    hasher.update(slice);
  }
  return hasher.finalize_hex();
}

}  // namespace

int MountFs::reader_bytes(Handle& h, uint64_t ino, const HeldFile*& out, bool quiet) {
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

int MountFs::queue_whole_file(uint64_t fh, OpenFileEntry& e, std::string_view op) {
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

bool MountFs::lost_elsewhere(OpenFileEntry& e, std::string_view op) {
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
  if (auto t = open_files_.find(e.path); t != open_files_.end() && t->second.get() == &e) {
    // Its inode no longer shows the name: a new open there is a new file.
    if (const auto ino = inode_of(e.path); ino && inodes_.writers_of(*ino) == t->second) inodes_.detach(*ino);
    for (auto& [fh, h] : handles_) {
      if (h.file || inodes_.writers_of(h.ino) != t->second) continue;
      h.writers = t->second;
      h.path.clear();
    }
    open_files_.erase(t);
  }
  return true;
}

bool MountFs::patch_changed_slices(OpenFileEntry& e, bool& replaced) {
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

int MountFs::write_back(uint64_t fh, OpenFileEntry& e, std::string_view op) {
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

int MountFs::flush(uint64_t fh) {
  auto it = handles_.find(fh);
  if (it == handles_.end() || !it->second.file || it->second.file->flushed) return 0;
  return write_back(fh, *it->second.file, "flush");
}

int MountFs::fsync(uint64_t fh) { return flush(fh); }

void MountFs::release(uint64_t fh) {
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

void MountFs::release_writer(uint64_t fh, std::shared_ptr<OpenFileEntry> file) {
  // Release never patches: a buffer its flush could not send goes whole.
  if (!file->flushed && !file->removed && !file->lost && !file->buffer.empty())
    queue_whole_file(fh, *file, "release");  // logged; nothing more to do
  // The last handle gone: the table lets go of the file, and its readers
  // read on in the file as the daemon now holds it, as they would have
  // had they opened it now.
  const bool last = std::none_of(handles_.begin(), handles_.end(), [&](const auto& kv) { return kv.second.file == file; });
  if (auto t = open_files_.find(file->path); t != open_files_.end() && t->second == file && last) {
    open_files_.erase(t);
    // The kernel holds the size and time the open file showed; the stored
    // file's are asked for again.
    if (const auto ino = inode_of(file->path); ino && stale_attributes_) stale_attributes_(*ino);
    reopen_readers(*file);
  }
}

}  // namespace morvane::mount
