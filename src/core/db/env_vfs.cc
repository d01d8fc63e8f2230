#include "core/db/env_vfs.h"

#include <fcntl.h>
#include <sqlcipher/sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "core/db/write_watch.h"

namespace morvane::core::sqlite {
namespace {

namespace fs = std::filesystem;

// The byte ranges of the database lock protocol (those of the default VFS).
constexpr off_t kPendingByte = 0x40000000;
constexpr off_t kReservedByte = kPendingByte + 1;
constexpr off_t kSharedFirst = kPendingByte + 2;
constexpr off_t kSharedSize = 510;
// The WAL index's lock slots and its dead-man switch in the "-shm" file.
constexpr off_t kShmLockBase = 120;
constexpr off_t kShmDms = kShmLockBase + SQLITE_SHM_NLOCK;
constexpr int kSectorSize = 4096;
constexpr size_t kOsPage = 4096;
// Link hops followed when resolving a database name, as the default VFS does.
constexpr int kMaxLinks = 100;

sqlite3_vfs* unix_vfs() {
  static sqlite3_vfs* v = sqlite3_vfs_find("unix");
  return v;
}

env::Env& env_of(sqlite3_vfs* vfs) { return *static_cast<env::Env*>(vfs->pAppData); }

// An errno from a failed Env call, EIO when the failure carried none.
int errno_of(const std::system_error& e) {
  return e.code().value() != 0 ? e.code().value() : EIO;
}

// Runs an Env call; a thrown failure becomes `code` (SQLITE_FULL for a full
// disk where `full_ok`), its errno kept in `last_errno`.
template <class F>
int io(int& last_errno, int code, F&& f, bool full_ok = false) {
  try {
    f();
    return SQLITE_OK;
  } catch (const std::system_error& e) {
    last_errno = errno_of(e);
    if (full_ok && last_errno == ENOSPC) return SQLITE_FULL;
    return code;
  } catch (const std::bad_alloc&) {
    return SQLITE_NOMEM;
  } catch (...) {
    last_errno = EIO;
    return code;
  }
}

// One open-file-description lock request (non-blocking): 0, or the errno.
int ofd_lock(int fd, short type, off_t start, off_t len) {
  struct flock l {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = start;
  l.l_len = len;
  return ::fcntl(fd, F_OFD_SETLK, &l) == 0 ? 0 : errno;
}

// SQLITE_BUSY for a lock held elsewhere, else `code`.
int lock_error(int err, int code) { return err == EAGAIN || err == EACCES ? SQLITE_BUSY : code; }

// The WAL index of one connection: its own descriptor of the "-shm" file
// (so its locks are its own) and the regions it mapped.
struct Shm {
  std::unique_ptr<env::File> file;
  fs::path path;
  size_t region_size = 0;
  std::vector<void*> regions;

  ~Shm() {
    for (void* r : regions) ::munmap(r, region_size);
  }
};

struct FileState {
  env::Env* env = nullptr;
  std::unique_ptr<env::File> file;
  fs::path path;
  int type = 0;  // SQLITE_OPEN_MAIN_DB, _MAIN_JOURNAL, _WAL, _SUPER_JOURNAL
  int lock = SQLITE_LOCK_NONE;
  int last_errno = 0;
  // The directory entry of the file is synced with its first sync, so a
  // committed WAL or journal cannot vanish with an unsynced directory.
  bool dir_sync_pending = true;
  bool persist_wal = false;
  bool powersafe_overwrite = true;
  std::unique_ptr<Shm> shm;
  // A main database file's identity, under which its writes are reported
  // to a watch (write_watch.h).
  std::optional<FileId> id;
};

struct VfsFile {
  sqlite3_file base;
  FileState* state;
};

FileState& st(sqlite3_file* f) { return *reinterpret_cast<VfsFile*>(f)->state; }

// ---- I/O ----

int x_close(sqlite3_file* f) {
  auto* vf = reinterpret_cast<VfsFile*>(f);
  int rc = SQLITE_OK;
  if (vf->state) {
    FileState& s = *vf->state;
    rc = io(s.last_errno, SQLITE_IOERR_CLOSE, [&] { s.file->close(); });
    delete vf->state;
    vf->state = nullptr;
  }
  return rc;
}

int x_read(sqlite3_file* f, void* buf, int amount, sqlite3_int64 offset) {
  FileState& s = st(f);
  auto* out = static_cast<uint8_t*>(buf);
  size_t got = 0;
  const int rc = io(s.last_errno, SQLITE_IOERR_READ, [&] {
    while (got < static_cast<size_t>(amount)) {
      const size_t n = s.file->read_at(static_cast<uint64_t>(offset) + got,
                                       std::span<uint8_t>(out + got, amount - got));
      if (n == 0) break;
      got += n;
    }
  });
  if (rc != SQLITE_OK) return rc;
  if (got < static_cast<size_t>(amount)) {
    // The engine relies on the missing tail reading as zeros.
    std::memset(out + got, 0, amount - got);
    return SQLITE_IOERR_SHORT_READ;
  }
  return SQLITE_OK;
}

int x_write(sqlite3_file* f, const void* buf, int amount, sqlite3_int64 offset) {
  FileState& s = st(f);
  // Told before the write: a write that fails part way may still have
  // changed the file.
  if (s.id) note_write(*s.id, static_cast<uint64_t>(offset), static_cast<uint64_t>(amount));
  return io(
      s.last_errno, SQLITE_IOERR_WRITE,
      [&] {
        s.file->write_at(static_cast<uint64_t>(offset),
                         std::span<const uint8_t>(static_cast<const uint8_t*>(buf), amount));
      },
      /*full_ok=*/true);
}

int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  FileState& s = st(f);
  if (s.id) note_truncate(*s.id, static_cast<uint64_t>(size));
  return io(s.last_errno, SQLITE_IOERR_TRUNCATE,
            [&] { s.file->truncate(static_cast<uint64_t>(size)); });
}

int x_sync(sqlite3_file* f, int /*flags*/) {
  FileState& s = st(f);
  if (int rc = io(s.last_errno, SQLITE_IOERR_FSYNC, [&] { s.file->sync(); }); rc != SQLITE_OK)
    return rc;
  if (s.dir_sync_pending) {
    const fs::path dir = s.path.has_parent_path() ? s.path.parent_path() : fs::path(".");
    if (int rc = io(s.last_errno, SQLITE_IOERR_DIR_FSYNC, [&] { s.env->sync_dir(dir); });
        rc != SQLITE_OK)
      return rc;
    s.dir_sync_pending = false;
  }
  return SQLITE_OK;
}

int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
  FileState& s = st(f);
  return io(s.last_errno, SQLITE_IOERR_FSTAT,
            [&] { *size = static_cast<sqlite3_int64>(s.file->size()); });
}

// ---- database locks ----

int x_lock(sqlite3_file* f, int level) {
  FileState& s = st(f);
  if (s.lock >= level) return SQLITE_OK;
  const int fd = s.file->fd();
  // A PENDING lock comes before SHARED (and is dropped again) and before
  // EXCLUSIVE, so no new reader can start while a writer waits.
  if (level == SQLITE_LOCK_SHARED ||
      (level == SQLITE_LOCK_EXCLUSIVE && s.lock < SQLITE_LOCK_PENDING)) {
    const short type = level == SQLITE_LOCK_SHARED ? F_RDLCK : F_WRLCK;
    if (int e = ofd_lock(fd, type, kPendingByte, 1)) {
      if (lock_error(e, SQLITE_IOERR_LOCK) != SQLITE_BUSY) s.last_errno = e;
      return lock_error(e, SQLITE_IOERR_LOCK);
    }
    if (level == SQLITE_LOCK_EXCLUSIVE) s.lock = SQLITE_LOCK_PENDING;
  }
  if (level == SQLITE_LOCK_SHARED) {
    const int e = ofd_lock(fd, F_RDLCK, kSharedFirst, kSharedSize);
    const int e2 = ofd_lock(fd, F_UNLCK, kPendingByte, 1);
    if (e) {
      if (lock_error(e, SQLITE_IOERR_LOCK) != SQLITE_BUSY) s.last_errno = e;
      return lock_error(e, SQLITE_IOERR_LOCK);
    }
    if (e2) {
      s.last_errno = e2;
      return SQLITE_IOERR_UNLOCK;
    }
    s.lock = SQLITE_LOCK_SHARED;
    return SQLITE_OK;
  }
  const bool reserved = level == SQLITE_LOCK_RESERVED;
  if (int e = ofd_lock(fd, F_WRLCK, reserved ? kReservedByte : kSharedFirst,
                       reserved ? 1 : kSharedSize)) {
    if (lock_error(e, SQLITE_IOERR_LOCK) != SQLITE_BUSY) s.last_errno = e;
    return lock_error(e, SQLITE_IOERR_LOCK);
  }
  s.lock = level;
  return SQLITE_OK;
}

int x_unlock(sqlite3_file* f, int level) {
  FileState& s = st(f);
  if (s.lock <= level) return SQLITE_OK;
  const int fd = s.file->fd();
  if (s.lock > SQLITE_LOCK_SHARED) {
    if (level == SQLITE_LOCK_SHARED) {
      if (int e = ofd_lock(fd, F_RDLCK, kSharedFirst, kSharedSize)) {
        s.last_errno = e;
        return SQLITE_IOERR_RDLOCK;
      }
    }
    if (int e = ofd_lock(fd, F_UNLCK, kPendingByte, 2)) {  // PENDING and RESERVED
      s.last_errno = e;
      return SQLITE_IOERR_UNLOCK;
    }
    s.lock = SQLITE_LOCK_SHARED;
  }
  if (level == SQLITE_LOCK_NONE) {
    if (int e = ofd_lock(fd, F_UNLCK, 0, 0)) {
      s.last_errno = e;
      return SQLITE_IOERR_UNLOCK;
    }
  }
  s.lock = level;
  return SQLITE_OK;
}

int x_check_reserved_lock(sqlite3_file* f, int* out) {
  FileState& s = st(f);
  *out = 0;
  if (s.lock > SQLITE_LOCK_SHARED) {
    *out = 1;
    return SQLITE_OK;
  }
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  l.l_start = kReservedByte;
  l.l_len = 1;
  if (::fcntl(s.file->fd(), F_OFD_GETLK, &l) != 0) {
    s.last_errno = errno;
    return SQLITE_IOERR_CHECKRESERVEDLOCK;
  }
  *out = l.l_type != F_UNLCK;
  return SQLITE_OK;
}

// ---- file controls ----

// A boolean control: a negative argument asks for the value, else sets it.
void bool_control(bool& flag, void* arg) {
  int* v = static_cast<int*>(arg);
  if (*v < 0) *v = flag ? 1 : 0;
  else flag = *v != 0;
}

int x_file_control(sqlite3_file* f, int op, void* arg) {
  FileState& s = st(f);
  switch (op) {
    case SQLITE_FCNTL_LOCKSTATE: *static_cast<int*>(arg) = s.lock; return SQLITE_OK;
    case SQLITE_FCNTL_LAST_ERRNO: *static_cast<int*>(arg) = s.last_errno; return SQLITE_OK;
    case SQLITE_FCNTL_PERSIST_WAL: bool_control(s.persist_wal, arg); return SQLITE_OK;
    case SQLITE_FCNTL_POWERSAFE_OVERWRITE: bool_control(s.powersafe_overwrite, arg); return SQLITE_OK;
    case SQLITE_FCNTL_VFSNAME:
      *static_cast<char**>(arg) = sqlite3_mprintf("%s", "morvane-env");
      return SQLITE_OK;
    case SQLITE_FCNTL_HAS_MOVED: *static_cast<int*>(arg) = 0; return SQLITE_OK;
    default: return SQLITE_NOTFOUND;
  }
}

int x_sector_size(sqlite3_file*) { return kSectorSize; }

int x_device_characteristics(sqlite3_file* f) {
  return st(f).powersafe_overwrite ? SQLITE_IOCAP_POWERSAFE_OVERWRITE : 0;
}

// ---- WAL index ----

// Opens this connection's view of the "-shm" file. The first connection to
// come (nobody holds the dead-man switch) resets the index, which the engine
// then rebuilds from the WAL; everyone holds the switch shared while open.
int open_shm(FileState& s) {
  auto shm = std::make_unique<Shm>();
  shm->path = s.path.string() + "-shm";
  try {
    env::OpenOptions o;
    o.access = env::OpenOptions::Access::ReadWrite;
    o.create = true;
    // The index takes the database file's permissions, as its WAL does.
    const auto db = s.env->stat(s.path, true);
    o.mode = db ? db->mode : 0600;
    shm->file = s.env->open(shm->path, o);
    if (db && shm->file->size() == 0) shm->file->chmod(db->mode);
  } catch (const std::system_error& e) {
    s.last_errno = errno_of(e);
    return SQLITE_CANTOPEN;
  }
  const int fd = shm->file->fd();
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  l.l_start = kShmDms;
  l.l_len = 1;
  if (::fcntl(fd, F_OFD_GETLK, &l) != 0) {
    s.last_errno = errno;
    return SQLITE_IOERR_LOCK;
  }
  if (l.l_type == F_WRLCK) return SQLITE_BUSY;  // another connection is resetting it
  if (l.l_type == F_UNLCK) {
    if (int e = ofd_lock(fd, F_WRLCK, kShmDms, 1)) return lock_error(e, SQLITE_IOERR_LOCK);
    // Not to zero bytes: some file systems mishandle mapping an empty file.
    if (int rc = io(s.last_errno, SQLITE_IOERR_SHMOPEN, [&] { shm->file->truncate(3); }))
      return rc;
  }
  if (int e = ofd_lock(fd, F_RDLCK, kShmDms, 1)) return lock_error(e, SQLITE_IOERR_LOCK);
  s.shm = std::move(shm);
  return SQLITE_OK;
}

int x_shm_map(sqlite3_file* f, int region, int region_size, int extend, void volatile** out) {
  FileState& s = st(f);
  *out = nullptr;
  if (!s.shm) {
    if (int rc = open_shm(s)) return rc;
  }
  Shm& shm = *s.shm;
  if (shm.regions.empty()) shm.region_size = static_cast<size_t>(region_size);
  if (shm.region_size != static_cast<size_t>(region_size)) return SQLITE_IOERR_SHMMAP;
  const size_t want = static_cast<size_t>(region) + 1;
  if (shm.regions.size() < want) {
    const uint64_t need = want * shm.region_size;
    uint64_t have = 0;
    if (int rc = io(s.last_errno, SQLITE_IOERR_SHMSIZE, [&] { have = shm.file->size(); })) return rc;
    if (have < need) {
      if (!extend) return SQLITE_OK;  // not there yet: the caller sees no region
      // One byte at the end of each page allocates the space, so that a full
      // disk shows here and not later as a fault on the mapping.
      const int rc = io(s.last_errno, SQLITE_IOERR_SHMSIZE, [&] {
        static const uint8_t zero = 0;
        for (uint64_t pg = have / kOsPage; pg < need / kOsPage; ++pg)
          shm.file->write_at(pg * kOsPage + kOsPage - 1, std::span<const uint8_t>(&zero, 1));
      });
      if (rc) return rc;
    }
    while (shm.regions.size() < want) {
      void* p = ::mmap(nullptr, shm.region_size, PROT_READ | PROT_WRITE, MAP_SHARED,
                       shm.file->fd(), static_cast<off_t>(shm.regions.size() * shm.region_size));
      if (p == MAP_FAILED) {
        s.last_errno = errno;
        return SQLITE_IOERR_SHMMAP;
      }
      shm.regions.push_back(p);
    }
  }
  *out = shm.regions[region];
  return SQLITE_OK;
}

int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  FileState& s = st(f);
  if (!s.shm) return SQLITE_IOERR_SHMLOCK;
  short type = F_UNLCK;
  if (flags & SQLITE_SHM_LOCK) type = (flags & SQLITE_SHM_EXCLUSIVE) ? F_WRLCK : F_RDLCK;
  if (int e = ofd_lock(s.shm->file->fd(), type, kShmLockBase + offset, n)) {
    if (type == F_UNLCK) {
      s.last_errno = e;
      return SQLITE_IOERR_SHMLOCK;
    }
    return lock_error(e, SQLITE_IOERR_SHMLOCK);
  }
  return SQLITE_OK;
}

void x_shm_barrier(sqlite3_file*) { std::atomic_thread_fence(std::memory_order_seq_cst); }

int x_shm_unmap(sqlite3_file* f, int delete_flag) {
  FileState& s = st(f);
  if (!s.shm) return SQLITE_OK;
  const fs::path p = s.shm->path;
  s.shm.reset();  // unmaps, closes and so drops this connection's locks
  if (delete_flag) {
    // The engine holds the database exclusively here: nobody else uses the index.
    int ignored = 0;
    io(ignored, SQLITE_OK, [&] { s.env->remove(p); });
  }
  return SQLITE_OK;
}

const sqlite3_io_methods kMethods = {
    2,  // shared memory, no memory-mapped reads (the engine then reads through xRead)
    x_close,
    x_read,
    x_write,
    x_truncate,
    x_sync,
    x_file_size,
    x_lock,
    x_unlock,
    x_check_reserved_lock,
    x_file_control,
    x_sector_size,
    x_device_characteristics,
    x_shm_map,
    x_shm_lock,
    x_shm_barrier,
    x_shm_unmap,
    nullptr,
    nullptr,
};

// ---- the VFS ----

constexpr int kTypeMask = 0x0FFF00;
constexpr int kEnvTypes =
    SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL | SQLITE_OPEN_SUPER_JOURNAL;

int x_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  const int type = flags & kTypeMask;
  if (name == nullptr || (type & kEnvTypes) == 0) {
    // Temporary files: the default VFS, in the same slot.
    return unix_vfs()->xOpen(unix_vfs(), name, f, flags, out_flags);
  }
  auto* vf = reinterpret_cast<VfsFile*>(f);
  vf->base.pMethods = nullptr;
  vf->state = nullptr;
  env::Env& env = env_of(vfs);

  auto s = std::make_unique<FileState>();
  s->env = &env;
  s->path = name;
  s->type = type;
  env::OpenOptions o;
  o.access = (flags & SQLITE_OPEN_READWRITE) ? env::OpenOptions::Access::ReadWrite
                                             : env::OpenOptions::Access::Read;
  o.create = (flags & SQLITE_OPEN_CREATE) != 0;
  o.exclusive = (flags & SQLITE_OPEN_EXCLUSIVE) != 0;
  o.mode = 0644;
  try {
    // A journal or WAL takes the permissions of its database, from the start.
    const bool follows_db = type == SQLITE_OPEN_MAIN_JOURNAL || type == SQLITE_OPEN_WAL;
    std::optional<env::FileInfo> db;
    if (follows_db) db = env.stat(sqlite3_filename_database(name), true);
    if (db) o.mode = db->mode;
    try {
      s->file = env.open(s->path, o);
    } catch (const std::system_error& e) {
      // A file we may not write is opened read-only, and the engine told so.
      if (!(flags & SQLITE_OPEN_READWRITE) || errno_of(e) == EISDIR) throw;
      o.access = env::OpenOptions::Access::Read;
      o.create = false;
      flags = (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_READONLY;
      s->file = env.open(s->path, o);
    }
    // Exactly those permissions, whatever the umask, as the default VFS does.
    if (db && s->file->size() == 0) s->file->chmod(db->mode);
  } catch (const std::system_error& e) {
    s->last_errno = errno_of(e);
    return SQLITE_CANTOPEN;
  } catch (const std::bad_alloc&) {
    return SQLITE_NOMEM;
  }
  if (type == SQLITE_OPEN_MAIN_DB) {
    s->powersafe_overwrite = sqlite3_uri_boolean(name, "psow", 1) != 0;
    struct stat info {};
    if (::fstat(s->file->fd(), &info) == 0)
      s->id = FileId{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
  }
  if (out_flags) *out_flags = flags;
  vf->state = s.release();
  vf->base.pMethods = &kMethods;
  return SQLITE_OK;
}

int x_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  env::Env& env = env_of(vfs);
  int err = 0;
  bool existed = false;
  if (int rc = io(err, SQLITE_IOERR_DELETE, [&] { existed = env.remove(name); })) return rc;
  if (!existed) return SQLITE_IOERR_DELETE_NOENT;
  if (sync_dir) {
    const fs::path p(name);
    return io(err, SQLITE_IOERR_DIR_FSYNC,
              [&] { env.sync_dir(p.has_parent_path() ? p.parent_path() : fs::path(".")); });
  }
  return SQLITE_OK;
}

int x_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  *out = 0;
  int err = 0;
  return io(err, SQLITE_IOERR_ACCESS, [&] {
    const auto info = env_of(vfs).stat(name, true);
    if (!info) return;
    if (flags == SQLITE_ACCESS_EXISTS) {
      // An empty journal or WAL counts as absent, as with the default VFS.
      *out = info->type != env::FileInfo::Type::Regular || info->size > 0;
    } else {
      *out = 1;  // readable and writable: the open itself reports otherwise
    }
  });
}

// The absolute name, with a link as the last component followed, so that the
// journal and WAL sit beside the real database file.
int x_full_pathname(sqlite3_vfs* vfs, const char* name, int n_out, char* out) {
  int err = 0;
  std::string full;
  const int rc = io(err, SQLITE_CANTOPEN, [&] {
    fs::path p = fs::absolute(name);
    for (int hops = 0; hops < kMaxLinks; ++hops) {
      const auto info = env_of(vfs).stat(p);
      if (!info || info->type != env::FileInfo::Type::Symlink) break;
      const fs::path target = fs::read_symlink(p);
      p = target.is_absolute() ? target : p.parent_path() / target;
    }
    full = p.string();
  });
  if (rc != SQLITE_OK) return rc;
  if (full.size() + 1 > static_cast<size_t>(n_out)) return SQLITE_CANTOPEN;
  std::memcpy(out, full.c_str(), full.size() + 1);
  return SQLITE_OK;
}

void* x_dl_open(sqlite3_vfs*, const char* name) { return unix_vfs()->xDlOpen(unix_vfs(), name); }
void x_dl_error(sqlite3_vfs*, int n, char* out) { unix_vfs()->xDlError(unix_vfs(), n, out); }
void (*x_dl_sym(sqlite3_vfs*, void* h, const char* sym))(void) {
  return unix_vfs()->xDlSym(unix_vfs(), h, sym);
}
void x_dl_close(sqlite3_vfs*, void* h) { unix_vfs()->xDlClose(unix_vfs(), h); }
int x_randomness(sqlite3_vfs*, int n, char* out) {
  return unix_vfs()->xRandomness(unix_vfs(), n, out);
}
int x_sleep(sqlite3_vfs*, int us) { return unix_vfs()->xSleep(unix_vfs(), us); }
int x_get_last_error(sqlite3_vfs*, int n, char* out) {
  return unix_vfs()->xGetLastError(unix_vfs(), n, out);
}
// The engine's 'now' is the env's clock, so that statements comparing with
// the current time follow a simulated clock in tests.
int x_current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* t) {
  // Milliseconds since the Julian epoch (noon, 24 November 4714 BC).
  constexpr sqlite3_int64 kUnixEpochJulianMs = 210866760000000;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      env_of(vfs).now().time_since_epoch())
                      .count();
  *t = kUnixEpochJulianMs + ms;
  return SQLITE_OK;
}
int x_current_time(sqlite3_vfs* vfs, double* t) {
  sqlite3_int64 ms = 0;
  x_current_time_int64(vfs, &ms);
  *t = static_cast<double>(ms) / 86400000.0;
  return SQLITE_OK;
}

struct Registered {
  std::string name;
  sqlite3_vfs vfs;
};

}  // namespace

const char* env_vfs_name(env::Env& env) {
  static std::mutex mu;
  // Registered VFSs stay for the life of the process; an Env that reuses the
  // address of a destroyed one reuses its entry (pAppData is the address).
  static std::unordered_map<env::Env*, std::unique_ptr<Registered>> registered;
  std::lock_guard<std::mutex> g(mu);
  auto& slot = registered[&env];
  if (!slot) {
    if (sqlite3_initialize() != SQLITE_OK || unix_vfs() == nullptr)
      throw std::runtime_error("the database engine has no default file system");
    auto r = std::make_unique<Registered>();
    r->name = "morvane-env-" + std::to_string(registered.size());
    sqlite3_vfs& v = r->vfs;
    std::memset(&v, 0, sizeof v);
    v.iVersion = 2;
    v.szOsFile = std::max<int>(sizeof(VfsFile), unix_vfs()->szOsFile);
    v.mxPathname = unix_vfs()->mxPathname;
    v.zName = r->name.c_str();
    v.pAppData = &env;
    v.xOpen = x_open;
    v.xDelete = x_delete;
    v.xAccess = x_access;
    v.xFullPathname = x_full_pathname;
    v.xDlOpen = x_dl_open;
    v.xDlError = x_dl_error;
    v.xDlSym = x_dl_sym;
    v.xDlClose = x_dl_close;
    v.xRandomness = x_randomness;
    v.xSleep = x_sleep;
    v.xCurrentTime = x_current_time;
    v.xGetLastError = x_get_last_error;
    v.xCurrentTimeInt64 = x_current_time_int64;
    if (sqlite3_vfs_register(&v, 0) != SQLITE_OK)
      throw std::runtime_error("cannot register the database file system");
    slot = std::move(r);
  }
  return slot->name.c_str();
}

}  // namespace morvane::core::sqlite
