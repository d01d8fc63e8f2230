#include "mount/mount_fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>

#include "mount/fs_support.h"

namespace morvane::mount {

using namespace detail;

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kTotalFiles = 1000000;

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

}  // namespace

std::string join_virtual_path(std::string_view parent, std::string_view name) {
  if (parent.empty() || parent == "/") return std::string(name);
  while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
  return std::string(parent) + "/" + std::string(name);
}

MountFs::MountFs(std::shared_ptr<DaemonApi> client, uint64_t cache_mb, uint64_t max_file_bytes,
                 ReadCache::Clock clock)
    : client_(std::move(client)),
      open_files_(client_, inodes_,
                  OpenFiles::Rules{[this](uint64_t ino, const core::api::FileAttr& f) { return shows(ino, f); },
                                   [this](uint64_t ino, const core::api::FileAttr& f) { take_up(ino, f); }},
                  cache_mb > std::numeric_limits<uint64_t>::max() / kMiB ? std::numeric_limits<uint64_t>::max()
                                                                          : cache_mb * kMiB,
                  max_file_bytes, std::move(clock)) {
  local_dirs_.insert("/");
}

// ---- paths and inodes ----

bool MountFs::shows(uint64_t ino, const core::api::FileAttr& f) {
  Inode& n = inodes_.at(ino);
  if (n.is_dir != f.is_dir) return false;
  if (f.is_dir) return true;
  Version now = open_files_.version_of_record(f);
  if (!f.blake3_hash.empty()) open_files_.hash_named(f.virtual_path);  // the record names its content now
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
  n.version = open_files_.version_of_record(f);
  // A new version shows its upload time, never earlier than the time the
  // name showed before (then just after it), even when it was stamped
  // before a change made here.
  n.time = upload_time(f);
  if (before && !later(n.time, *before)) n.time = just_after(*before);
  return ino;
}

void MountFs::take_up(uint64_t ino, const core::api::FileAttr& record) {
  Inode& n = inodes_.at(ino);
  const timespec before = n.time;
  n.version = open_files_.version_of_record(record);
  // As a new inode would show it: its upload time, never earlier than the
  // time the name showed before.
  n.time = upload_time(record);
  if (!later(n.time, before)) n.time = just_after(before);
  // The size and time the kernel holds for the inode are the old version's.
  if (stale_attributes_) stale_attributes_(ino);
}

void MountFs::forget(uint64_t ino, uint64_t count) { inodes_.forget(ino, count); }

int MountFs::stale(uint64_t ino, EntryReply& out) {
  const bool open_here = inodes_.open_here(ino);
  if (open_here) {
    out.ino = ino;
    out.attr = held_attr(ino, inodes_.at(ino));
  }
  inodes_.detach(ino);
  return open_here ? 0 : ESTALE;
}

void MountFs::move_paths(const std::string& from, const std::string& to) {
  const auto renamed = [&](const std::string& p) { return to + p.substr(from.size()); };
  // The names moved onto lose what they named.
  drop_paths(to);
  inodes_.move(from, to);
  open_files_.moved(from, to);
  for (const auto& p : keys_under(local_dirs_, from)) {
    local_dirs_.erase(p);
    local_dirs_.insert(renamed(p));
  }
}

void MountFs::drop_paths(const std::string& path) {
  // (Readers learn their inode's writers' file before the inodes go.)
  open_files_.dropped(path);
  inodes_.detach_under(path);
  for (const auto& p : keys_under(local_dirs_, path)) local_dirs_.erase(p);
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

std::optional<uint64_t> MountFs::inode_of(const std::string& path) const { return inodes_.inode_of(path); }

std::optional<std::string> MountFs::path_of(uint64_t ino) const { return inodes_.path_of(ino); }

const OpenFileEntry* MountFs::open_entry(uint64_t fh) const { return open_files_.open_entry(fh); }

size_t MountFs::cached_files() { return open_files_.cached_files(); }

uint64_t MountFs::cache_used() { return open_files_.cache_used(); }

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
  if (const auto file = open_files_.writers(path)) {
    out.ino = inodes_.of_kind(path, false);
    inodes_.at(out.ino).writers = file;
    out.attr = open_attr(out.ino, *file);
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
  else if (const auto file = open_files_.writers(n.path)) reply.attr = open_attr(ino, *file);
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
  for (const auto& [p, _] : open_files_.files()) {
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
  auto file = open_files_.file_for(path);
  Inode& n = inodes_.at(out.ino);
  n.writers = file;
  inodes_.looked_up(out.ino);
  out.attr = make_attr(out.ino, false, 0644, 1, 0, file->mtime, uid, gid);
  return 0;
}

int MountFs::create(uint64_t parent, std::string_view name, EntryReply& out, uint64_t& fh, int flags) {
  const std::string path = join_virtual_path(inodes_.parent_path(parent), name);
  if (const int rc = check_name("create", name, path)) return rc;
  // A new file: a new inode, whatever the name showed before.
  out.ino = inodes_.add(path, false);
  const auto file = open_files_.create(path, out.ino, flags, fh);
  out.attr = open_attr(out.ino, *file);
  inodes_.looked_up(out.ino);
  return 0;
}

int MountFs::unlink(uint64_t parent, std::string_view name) {
  const std::string path = join_virtual_path(inodes_.parent_path(parent), name);
  keep_folder_of(path);
  // As on a disk, what is open keeps reading the removed file.
  open_files_.pin_readers(path);
  try {
    client_->request_delete_file(path);
  } catch (const std::exception& e) {
    // A file that so far lives only in an open buffer is unknown to the
    // daemon; removing it here is the whole removal.
    if (!(is_not_found(e) && open_files_.being_written(path))) return errno_of(e);
  }
  // Handles still open keep their bytes; nothing of them is stored again.
  drop_paths(path);
  return 0;
}

int MountFs::rmdir(uint64_t parent, std::string_view name) {
  const std::string path = join_virtual_path(inodes_.parent_path(parent), name);
  // A file being written here is in the folder before the daemon holds it.
  for (const auto& p : keys_under(open_files_.files(), path))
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
  if (from != to) open_files_.pin_readers(to);
  if (const int rc = rename_replacing(from, to)) {
    // A file not yet written back is unknown to the daemon: it moves here
    // and reaches the daemon under its new name, replacing what is stored
    // there now.
    if (!(rc == ENOENT && open_files_.being_written(from))) return rc;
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

uint64_t MountFs::opendir() { return open_files_.new_handle(); }

// ---- file operations: the open files' ----

int MountFs::setattr(uint64_t ino, std::optional<uint64_t> fh, std::optional<uint64_t> size, struct stat& out) {
  const auto path = path_of(ino);
  const std::shared_ptr<OpenFileEntry> file = open_files_.file_of(fh, path);
  if (size && file) {
    if (const int rc = open_files_.resize(*file, *size)) return rc;
  } else if (size && path && !local_dirs_.count(*path)) {
    if (const int rc = open_files_.truncate_stored(*path, *size)) return rc;
  }
  // A handle's file removed from the namespace (here or elsewhere) still
  // answers for itself.
  if (file && (file->removed || file->lost)) {
    out = open_attr(ino, *file);
    return 0;
  }
  return getattr(ino, out);
}

int MountFs::open(uint64_t ino, int flags, uint64_t& fh) { return open_files_.open(ino, flags, fh); }

int MountFs::read_source(uint64_t ino, uint64_t fh, const HeldFile*& out) {
  return open_files_.read_source(ino, fh, out);
}

int MountFs::read(uint64_t ino, uint64_t fh, uint64_t offset, size_t size, core::Bytes& out) {
  return open_files_.read(ino, fh, offset, size, out);
}

int MountFs::write(uint64_t ino, uint64_t fh, uint64_t offset, core::ByteView data, size_t& written) {
  return open_files_.write(ino, fh, offset, data, written);
}

int MountFs::flush(uint64_t fh) { return open_files_.flush(fh); }

int MountFs::fsync(uint64_t fh) { return open_files_.fsync(fh); }

void MountFs::release(uint64_t fh) { open_files_.release(fh); }

}  // namespace morvane::mount
