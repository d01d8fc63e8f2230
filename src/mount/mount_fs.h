// The filesystem the mount serves: the namespace with its inode numbers and
// attributes (InodeTable), and the kernel's file operations, which it hands
// to the open files (OpenFiles: handles, files held whole in unnamed files
// and written back at flush and release, reads through the read cache).
// Every daemon call goes through DaemonApi; answers are errno values (0 for
// success) and plain records, so the FUSE adapter (fuse_ops.h) only
// translates.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "mount/daemon_api.h"
#include "mount/inode_table.h"
#include "mount/open_files.h"
#include "mount/read_cache.h"

namespace morvane::mount {

// "a/b" for ("a", "b"); the name alone under "" or "/".
std::string join_virtual_path(std::string_view parent, std::string_view name);

struct EntryReply {
  uint64_t ino = 0;
  struct stat attr {};
};

struct DirEntryReply {
  std::string name;
  uint64_t ino = 0;
  bool is_dir = false;
  uint64_t next_offset = 0;
};

class MountFs {
 public:
  // Records of named inodes nothing holds, kept at most.
  static constexpr size_t kMaxUnheld = InodeTable::kMaxUnheld;

  // `cache_mb`: the read cache's budget in MiB. `max_file_bytes`: the largest
  // file this process holds; larger sizes are refused with EFBIG.
  MountFs(std::shared_ptr<DaemonApi> client, uint64_t cache_mb, uint64_t max_file_bytes,
          ReadCache::Clock clock = {});

  int lookup(uint64_t parent, std::string_view name, EntryReply& out);
  int getattr(uint64_t ino, struct stat& out);
  // The entries from `offset` on, each with the offset of the one after it.
  int readdir(uint64_t ino, uint64_t offset, std::vector<DirEntryReply>& out);
  int mkdir(uint64_t parent, std::string_view name, EntryReply& out);
  int mknod(uint64_t parent, std::string_view name, mode_t mode, uid_t uid, gid_t gid, EntryReply& out);
  // `flags`: the open flags (O_APPEND is kept).
  int create(uint64_t parent, std::string_view name, EntryReply& out, uint64_t& fh, int flags = 0);
  int unlink(uint64_t parent, std::string_view name);
  int rmdir(uint64_t parent, std::string_view name);
  int rename(uint64_t parent, std::string_view name, uint64_t new_parent, std::string_view new_name);
  void statfs(struct statvfs& out);
  // `fh` is the handle the kernel names, if any.
  int setattr(uint64_t ino, std::optional<uint64_t> fh, std::optional<uint64_t> size, struct stat& out);
  // A file's handle reads and writes without the kernel's page cache
  // (direct I/O): what each handle reads is its own version, never one cut
  // to the size the kernel holds for the inode.
  int open(uint64_t ino, int flags, uint64_t& fh);
  uint64_t opendir();
  // The file a read of `ino` through handle `fh` is served from: the
  // handle's own bytes when it writes, else the cached copy, pulled first
  // when there is none. Valid until the next call into this class.
  int read_source(uint64_t ino, uint64_t fh, const HeldFile*& out);
  // Bytes [offset, offset + size) of that file, cut at its end.
  int read(uint64_t ino, uint64_t fh, uint64_t offset, size_t size, core::Bytes& out);
  // Answers the byte count in `written`.
  int write(uint64_t ino, uint64_t fh, uint64_t offset, core::ByteView data, size_t& written);
  int flush(uint64_t fh);
  void release(uint64_t fh);
  // What flush sends.
  int fsync(uint64_t fh);
  // The kernel dropped `count` of its references to the inode; at none, and
  // with no handle open on it, its record goes.
  void forget(uint64_t ino, uint64_t count);

  // Called with an inode whose attributes, as the kernel last had them, are
  // no longer the stored file's: the kernel is to ask for them again.
  void on_stale_attributes(std::function<void(uint64_t ino)> notify) {
    open_files_.on_stale_attributes(notify);
    stale_attributes_ = std::move(notify);
  }
  // Holds that readers let go are handed to `send` (a HoldReleaser), off
  // the close path; without it each is released before the close answers.
  void release_holds_with(std::function<void(std::string hold)> send) {
    open_files_.release_holds_with(std::move(send));
  }

  // Inspection for tests.
  // The inode a name shows now.
  std::optional<uint64_t> inode_of(const std::string& path) const;
  // The name an inode shows; none once another inode took it (a new
  // version) or the name went.
  std::optional<std::string> path_of(uint64_t ino) const;
  // Inode records held: those the kernel holds, those open here and a
  // bounded number of recently listed ones.
  size_t inode_records() const { return inodes_.records(); }
  // The open file a handle writes; null for a handle that only reads.
  const OpenFileEntry* open_entry(uint64_t fh) const;
  size_t cached_files();
  // Bytes of the read cache and of the copies readers hold.
  uint64_t cache_used();

 private:
  // The inode that shows `record` under `path`: the name's own while it
  // shows that version (or none yet), else a new one.
  uint64_t inode_for_record(const std::string& path, const core::api::FileAttr& record);
  // True when the inode shows the record (taking it up when the inode knew
  // no version yet, or learning the hash the pass gave a queued one).
  bool shows(uint64_t ino, const core::api::FileAttr& record);
  // The name's inode, with nothing open on it, shows `record` from now on
  // (an open that found another version than the one looked up).
  void take_up(uint64_t ino, const core::api::FileAttr& record);
  // An inode whose name shows something else now: detached; answered from
  // its own version while handles are open on it, else ESTALE (the kernel
  // looks the name up again).
  int stale(uint64_t ino, EntryReply& out);
  // A path and everything below it take the new name: inodes, open files,
  // handles and local folders.
  void move_paths(const std::string& from, const std::string& to);
  // The path and everything below it are gone: open files there are marked
  // removed and dropped from the table, inodes forgotten.
  void drop_paths(const std::string& path);
  // 0, or EINVAL (logged) for a name the store cannot hold.
  int check_name(std::string_view op, std::string_view name, const std::string& path);
  // Before an entry leaves its folder: the folder gets a record of its own
  // when the daemon knows it only from what is stored below it.
  void keep_folder_of(const std::string& path);
  // Sends the rename; onto a file the daemon holds, replaces it. An errno.
  int rename_replacing(const std::string& from, const std::string& to);
  // 0 when both are stored and `from` may replace `to` as rename(2) allows
  // (file onto file, directory onto an empty directory); else an errno.
  int replace_check(const std::string& from, const std::string& to);
  // Before an unstored file takes the name `to`: what the daemon holds
  // there goes (EISDIR for a folder). An errno.
  int remove_replaced(const std::string& to);
  int log_rename_failure(const std::string& from, const std::string& to, const std::exception& e);

  struct stat root_attr() const;
  struct stat open_attr(uint64_t ino, const OpenFileEntry& e) const;
  struct stat daemon_attr(uint64_t ino, const core::api::FileAttr& f) const;
  // An inode's own attributes: its writers' file, else its version.
  struct stat held_attr(uint64_t ino, const Inode& n) const;
  struct stat local_dir_attr(uint64_t ino) const;
  // getattr/lookup after the open-file step: the daemon's record, else a
  // local directory, else ENOENT for a 404 and EIO for a failure.
  int attr_from_daemon(const std::string& path, std::optional<uint64_t> ino, EntryReply& out);

  std::shared_ptr<DaemonApi> client_;
  InodeTable inodes_;
  OpenFiles open_files_;  // after inodes_, which it keeps a reference to
  std::set<std::string> local_dirs_;
  std::function<void(uint64_t)> stale_attributes_;
};

}  // namespace morvane::mount
