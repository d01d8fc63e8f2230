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

timespec now_realtime() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return t;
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

// Longest virtual path the daemon takes.
constexpr size_t kMaxPathBytes = 4096;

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
  inode_paths_[kRootInode] = "/";
  path_inodes_["/"] = kRootInode;
  local_dirs_.insert("/");
}

// ---- paths and inodes ----

std::string MountFs::parent_path(uint64_t parent) const {
  auto it = inode_paths_.find(parent);
  return it == inode_paths_.end() ? "/" : it->second;
}

uint64_t MountFs::inode_for_path(const std::string& path) {
  auto it = path_inodes_.find(path);
  if (it != path_inodes_.end()) return it->second;
  const uint64_t ino = next_inode_++;
  path_inodes_[path] = ino;
  inode_paths_[ino] = path;
  return ino;
}

void MountFs::forget_path(const std::string& path) {
  auto it = path_inodes_.find(path);
  if (it == path_inodes_.end()) return;
  inode_paths_.erase(it->second);
  told_versions_.erase(it->second);
  path_inodes_.erase(it);
}

OpenFileEntry* MountFs::first_open_entry(const std::string& path) {
  for (auto& [fh, e] : open_files_)
    if (e.path == path) return &e;
  return nullptr;
}

int MountFs::check_name(std::string_view op, std::string_view name, const std::string& path) {
  if (const auto why = refused_because(name); !why.empty()) {
    fs_log().warn("{}: the name '{}' cannot be stored: {}", op, printable(name), why);
    return EINVAL;
  }
  if (path.size() > kMaxPathBytes) {
    fs_log().warn("{}: the path '{}' cannot be stored: it is longer than {} bytes", op, path, kMaxPathBytes);
    return ENAMETOOLONG;
  }
  return 0;
}

bool MountFs::has_open_entry(const std::string& path) const {
  return std::any_of(open_files_.begin(), open_files_.end(), [&](const auto& p) { return p.second.path == path; });
}

void MountFs::invalidate(const std::string& path) {
  std::lock_guard lock(cache_mu_);
  cache_.remove(path);
}

std::optional<uint64_t> MountFs::inode_of(const std::string& path) const {
  auto it = path_inodes_.find(path);
  if (it == path_inodes_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> MountFs::path_of(uint64_t ino) const {
  auto it = inode_paths_.find(ino);
  if (it == inode_paths_.end()) return std::nullopt;
  return it->second;
}

const OpenFileEntry* MountFs::open_entry(uint64_t fh) const {
  auto it = open_files_.find(fh);
  return it == open_files_.end() ? nullptr : &it->second;
}

size_t MountFs::cached_files() {
  std::lock_guard lock(cache_mu_);
  return cache_.size();
}

// ---- attributes ----

struct stat MountFs::root_attr() const {
  return make_attr(kRootInode, true, 0755, 2, 0, now_realtime(), getuid(), getgid());
}

struct stat MountFs::open_attr(uint64_t ino, const OpenFileEntry& e) const {
  return make_attr(ino, false, 0644, 1, e.buffer.size(), now_realtime(), getuid(), getgid());
}

struct stat MountFs::daemon_attr(uint64_t ino, const core::api::FileEntry& f) const {
  const timespec t{static_cast<time_t>(std::max<int64_t>(f.upload_date, 0)), 0};
  return make_attr(ino, f.is_dir, f.is_dir ? 0755 : 0644, 1, f.size, t, getuid(), getgid());
}

struct stat MountFs::local_dir_attr(uint64_t ino) const {
  return make_attr(ino, true, 0755, 2, 0, now_realtime(), getuid(), getgid());
}

int MountFs::attr_from_daemon(const std::string& path, std::optional<uint64_t> ino, EntryReply& out) {
  try {
    const auto f = client_->request_attr(path);
    out.ino = ino ? *ino : inode_for_path(f.virtual_path);
    out.attr = daemon_attr(out.ino, f);
    told_versions_[out.ino] = version_of(f);
    return 0;
  } catch (const std::exception& e) {
    // A daemon that cannot answer must not make files look absent: editors
    // and tools would create them afresh over the stored ones.
    if (!is_not_found(e) && !local_dirs_.count(path)) {
      if (status_of(e) == 400) fs_log().warn("the daemon refuses the path '{}': {}", printable(path), describe(e));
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
  if (!is_dir) return ENOENT;
  out.ino = ino ? *ino : inode_for_path(path);
  out.attr = local_dir_attr(out.ino);
  told_versions_.erase(out.ino);
  return 0;
}

// ---- namespace ----

int MountFs::lookup(uint64_t parent, std::string_view name, EntryReply& out) {
  if (parent == kRootInode && name == ".") {
    out = {kRootInode, root_attr()};
    return 0;
  }
  const std::string path = join_virtual_path(parent_path(parent), name);
  if (const int rc = check_name("lookup", name, path)) return rc;
  if (const OpenFileEntry* e = first_open_entry(path)) {
    out.ino = inode_for_path(path);
    out.attr = open_attr(out.ino, *e);
    told_versions_.erase(out.ino);
    return 0;
  }
  return attr_from_daemon(path, std::nullopt, out);
}

int MountFs::getattr(uint64_t ino, struct stat& out) {
  if (ino == kRootInode) {
    out = root_attr();
    return 0;
  }
  const auto path = path_of(ino);
  if (!path) return ENOENT;
  if (const OpenFileEntry* e = first_open_entry(*path)) {
    out = open_attr(ino, *e);
    told_versions_.erase(ino);
    return 0;
  }
  EntryReply reply;
  const int rc = attr_from_daemon(*path, ino, reply);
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
    all.push_back({std::string(name), inode_for_path(join_virtual_path(*path, name)), is_dir, 0});
  }
  for (uint64_t i = offset; i < all.size(); ++i) {
    all[i].next_offset = i + 1;
    out.push_back(std::move(all[i]));
  }
  return 0;
}

int MountFs::mkdir(uint64_t parent, std::string_view name, EntryReply& out) {
  const std::string path = join_virtual_path(parent_path(parent), name);
  if (const int rc = check_name("mkdir", name, path)) return rc;
  try {
    client_->request_create_dir(path);
  } catch (const std::exception& e) {
    fs_log().warn("mkdir: failed to persist '{}' to daemon: {}", path, describe(e));
    return errno_of(e) == EINVAL ? EINVAL : EIO;
  }
  local_dirs_.insert(path);
  out.ino = inode_for_path(path);
  out.attr = local_dir_attr(out.ino);
  return 0;
}

int MountFs::mknod(uint64_t parent, std::string_view name, mode_t mode, uid_t uid, gid_t gid,
                   EntryReply& out) {
  if ((mode & 0100000) == 0) return EOPNOTSUPP;
  const std::string path = join_virtual_path(parent_path(parent), name);
  if (const int rc = check_name("mknod", name, path)) return rc;
  out.ino = inode_for_path(path);
  open_files_[next_fh_++] = OpenFileEntry{path, {}, std::nullopt, false};
  invalidate(path);
  out.attr = make_attr(out.ino, false, 0644, 1, 0, now_realtime(), uid, gid);
  return 0;
}

int MountFs::create(uint64_t parent, std::string_view name, EntryReply& out, uint64_t& fh) {
  const std::string path = join_virtual_path(parent_path(parent), name);
  if (const int rc = check_name("create", name, path)) return rc;
  out.ino = inode_for_path(path);
  fh = next_fh_++;
  open_files_[fh] = OpenFileEntry{path, {}, std::nullopt, false};
  invalidate(path);
  out.attr = make_attr(out.ino, false, 0644, 1, 0, now_realtime(), getuid(), getgid());
  return 0;
}

int MountFs::unlink(uint64_t parent, std::string_view name) {
  const std::string path = join_virtual_path(parent_path(parent), name);
  keep_folder_of(path);
  try {
    client_->request_delete_file(path);
  } catch (const std::exception& e) {
    // A file that so far lives only in an open buffer is unknown to the
    // daemon; removing it here is the whole removal.
    if (!(is_not_found(e) && has_open_entry(path))) return errno_of(e);
  }
  std::erase_if(open_files_, [&](const auto& p) { return p.second.path == path; });
  forget_path(path);
  invalidate(path);
  return 0;
}

int MountFs::rmdir(uint64_t parent, std::string_view name) {
  const std::string path = join_virtual_path(parent_path(parent), name);
  try {
    if (!client_->request_list_files(path).empty()) return ENOTEMPTY;
    keep_folder_of(path);
    client_->request_delete_file(path);
  } catch (const std::exception& e) {
    return errno_of(e);
  }
  forget_path(path);
  local_dirs_.erase(path);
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
    if (!is_not_found(e) || from == to) return log_rename_failure(from, to, e);
    // The daemon refuses a source it lacks and a name it already holds with
    // the same 404; only the second is a rename onto a stored file.
    const int rc = replace_check(from, to);
    if (rc == ENOENT || rc == EIO) {
      log_rename_failure(from, to, e);
      return rc;
    }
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
  const std::string from = join_virtual_path(parent_path(parent), name);
  const std::string to = join_virtual_path(parent_path(new_parent), new_name);
  if (const int rc = check_name("rename", new_name, to)) return rc;
  if (parent != new_parent) keep_folder_of(from);
  if (const int rc = rename_replacing(from, to)) {
    // A file not yet written back is unknown to the daemon: it moves here
    // and reaches the daemon under its new name.
    if (!(rc == ENOENT && has_open_entry(from))) return rc;
  }
  if (from == to) return 0;
  for (auto& [fh, e] : open_files_)
    if (e.path == from) e.path = to;
  // The name now belongs to the moved file; a file it replaced loses it.
  forget_path(to);
  if (auto it = path_inodes_.find(from); it != path_inodes_.end()) {
    const uint64_t ino = it->second;
    path_inodes_.erase(it);
    path_inodes_[to] = ino;
    inode_paths_[ino] = to;
  } else {
    inode_for_path(to);
  }
  if (local_dirs_.erase(from)) local_dirs_.insert(to);
  invalidate(from);
  invalidate(to);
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
  const uint64_t files = path_inodes_.size();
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
                           std::string& keep_as) {
  keep_as.clear();
  core::api::FileAttr record;
  try {
    record = client_->request_attr(path);
  } catch (const std::exception& e) {
    // Nothing is served that cannot be checked; a read or a fetch for
    // writing meets the failure itself.
    invalidate(path);
    if (is_not_found(e) && read_only && !has_open_entry(path)) return ENOENT;
    return 0;
  }
  const std::string version = version_of(record);
  if (settled(record)) keep_as = version;
  {
    std::lock_guard lock(cache_mu_);
    cache_.keep_only_version(path, version);
  }
  auto told = told_versions_.find(ino);
  if (told == told_versions_.end() || told->second != version) {
    // The kernel keeps attributes for a second and cuts reads at the size it
    // holds; writes in append mode start there.
    told_versions_[ino] = version;
    if (stale_attributes_) stale_attributes_(ino);
  }
  return 0;
}

int MountFs::open(uint64_t ino, int flags, uint64_t& fh) {
  fh = next_fh_++;
  const auto path = path_of(ino);
  if (!path) return 0;
  const bool read_only = (flags & O_ACCMODE) == O_RDONLY;
  std::string keep_as;
  if (const int rc = check_current(ino, *path, read_only, keep_as)) return rc;
  if (read_only) {
    read_versions_[fh] = std::move(keep_as);
    return 0;
  }
  OpenFileEntry e{*path, {}, std::nullopt, false};
  if (const int rc = fetch_for_write(*path, e)) return rc;
  open_files_[fh] = std::move(e);
  return 0;
}

int MountFs::setattr(uint64_t ino, std::optional<uint64_t> fh, std::optional<uint64_t> size, struct stat& out) {
  const auto path = path_of(ino);
  if (size && path && !local_dirs_.count(*path)) {
    OpenFileEntry* e = nullptr;
    if (auto it = fh ? open_files_.find(*fh) : open_files_.end(); it != open_files_.end() && it->second.path == *path)
      e = &it->second;
    if (e == nullptr) e = first_open_entry(*path);
    if (e != nullptr) {
      if (const int rc = resize_buffer(*e, *size)) return rc;
      e->flushed = false;
    } else {
      // truncate(2) on a file no handle holds: change the stored file itself.
      OpenFileEntry temp{*path, {}, std::nullopt, false};
      if (const int rc = fetch_for_write(*path, temp)) return rc;
      if (const int rc = resize_buffer(temp, *size)) return rc;
      if (const int rc = write_back(next_fh_++, temp)) return rc;
    }
    invalidate(*path);
  }
  return getattr(ino, out);
}

int MountFs::write(uint64_t ino, uint64_t fh, uint64_t offset, core::ByteView data, size_t& written) {
  const auto path = path_of(ino);
  if (!path) return ENOENT;
  auto it = open_files_.find(fh);
  if (it == open_files_.end()) it = open_files_.emplace(fh, OpenFileEntry{*path, {}, std::nullopt, false}).first;
  OpenFileEntry& e = it->second;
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
  const auto path = path_of(ino);
  if (!path) return ENOENT;
  // A handle that writes reads its own bytes, sent or not.
  if (auto it = open_files_.find(fh); it != open_files_.end()) {
    out = &it->second.buffer;
    return 0;
  }
  {
    std::lock_guard lock(cache_mu_);
    if ((out = cache_.get(*path)) != nullptr) return 0;
  }
  // The version is taken before the pull (at the handle's open, or here for
  // a handle opened otherwise), so the bytes are never older than the
  // version they are kept as.
  std::string version;
  if (auto found = read_versions_.find(fh); found != read_versions_.end()) {
    version = found->second;
  } else {
    try {
      const auto record = client_->request_attr(*path);
      if (settled(record)) version = version_of(record);
    } catch (const std::exception&) {
      // unchecked: the bytes serve this open only
    }
  }
  const std::string transfer = temp_path("read", ino);
  try {
    client_->request_pull(*path, transfer);
  } catch (const std::exception& e) {
    fs_log().warn("FUSE read: pull failed for {}: {}", *path, describe(e));
    return EIO;
  }
  HeldFile content;
  try {
    content = HeldFile::take(transfer, max_file_bytes_);
  } catch (const std::exception& e) {
    fs_log().warn("FUSE read: reading temp file failed: {}", describe(e));
    return EIO;
  }
  std::lock_guard lock(cache_mu_);
  out = cache_.insert(*path, std::move(content), std::move(version));
  return 0;
}

int MountFs::queue_whole_file(uint64_t fh, OpenFileEntry& e, std::string_view op) {
  const std::string transfer = temp_path("write", fh);
  try {
    e.buffer.publish(transfer);
  } catch (const std::exception& ex) {
    fs_log().warn("{}: failed to write temp file: {}", op, describe(ex));
    return EIO;
  }
  try {
    client_->request_queue_file(transfer, e.path);
  } catch (const std::exception& ex) {
    fs_log().warn("{}: queue failed for '{}': {}", op, e.path, describe(ex));
    ::unlink(transfer.c_str());
    return EIO;
  }
  e.flushed = true;
  invalidate(e.path);
  return 0;
}

int MountFs::write_back(uint64_t fh, OpenFileEntry& e) {
  if (!e.base_hashes) return queue_whole_file(fh, e, "flush");
  const auto& base = *e.base_hashes;
  const uint64_t size = e.buffer.size();
  const uint64_t slices = (size + kSliceBytes - 1) / kSliceBytes;
  if (slices < base.size()) return queue_whole_file(fh, e, "flush");
  core::Bytes slice;
  for (uint64_t i = 0; i < slices; ++i) {
    try {
      e.buffer.read(i * kSliceBytes, kSliceBytes, slice);
    } catch (const std::exception& ex) {
      fs_log().warn("flush: reading the buffer of '{}' failed: {}", e.path, describe(ex));
      return EIO;
    }
    if (i < base.size() && core::blake3_hash(slice) == base[i]) continue;
    try {
      client_->request_patch_chunk(e.path, i, slice);
    } catch (const std::exception& ex) {
      fs_log().warn("flush: patch_chunk {} chunk {} failed: {}", e.path, i, describe(ex));
      return queue_whole_file(fh, e, "flush");
    }
  }
  e.flushed = true;
  invalidate(e.path);
  return 0;
}

int MountFs::flush(uint64_t fh) {
  auto it = open_files_.find(fh);
  if (it == open_files_.end() || it->second.flushed) return 0;
  return write_back(fh, it->second);
}

int MountFs::fsync(uint64_t fh) { return flush(fh); }

void MountFs::release(uint64_t fh) {
  read_versions_.erase(fh);
  auto it = open_files_.find(fh);
  if (it == open_files_.end()) return;
  OpenFileEntry e = std::move(it->second);
  open_files_.erase(it);
  if (!e.flushed && !e.buffer.empty()) queue_whole_file(fh, e, "release");  // logged; nothing more to do
  invalidate(e.path);
}

}  // namespace morvane::mount
