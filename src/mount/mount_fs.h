// The filesystem the mount serves: the namespace with its inode numbers and
// attributes, open files held whole (in unnamed files, HeldFile) and written
// back at flush and release, and reads through the read cache. Every daemon call goes through
// DaemonApi; answers are errno values (0 for success) and plain records, so
// the FUSE adapter (fuse_ops.h) only translates.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "mount/daemon_api.h"
#include "mount/inode_table.h"
#include "mount/read_cache.h"

namespace morvane::mount {

// Open files are compared and patched in slices of the daemon's default chunk size.
inline constexpr uint64_t kSliceBytes = uint64_t{4} << 20;

// "a/b" for ("a", "b"); the name alone under "" or "/".
std::string join_virtual_path(std::string_view parent, std::string_view name);
// "/tmp/morvane_{kind}_{id}_" and 16 hex digits of a fresh random number.
std::string temp_path(std::string_view kind, uint64_t id);
// BLAKE3 of each consecutive 4 MiB slice; none for an empty file. Throws
// std::system_error when the file cannot be read.
std::vector<std::array<uint8_t, 32>> chunk_hashes(const HeldFile& file);

// A file open for writing on this mount: one per path, shared by every
// handle that writes it, as a local file system shares one file among its
// descriptors, so appends from several programs all land.
struct OpenFileEntry {
  std::string path = {};
  HeldFile buffer = {};  // the whole file as the writers see it
  // Slices of the stored version the buffer started from, and that
  // version's content hash. Slices are patched only onto that version; with
  // no hash (a file still queued, or none stored) the whole file is queued.
  std::optional<std::vector<std::array<uint8_t, 32>>> base_hashes = {};
  std::string base_hash = {};
  bool flushed = false;
  // Removed while open (unlinked, replaced by a rename, its folder removed):
  // its bytes go nowhere, as an unlinked file's do.
  bool removed = false;
  // The file's modification time as this mount shows it: the stored
  // version's at open, then the time of the last change here.
  timespec mtime = {};
  // The daemon holds (or was handed) a version of this file: a write-back
  // that finds the name gone knows the file was moved or removed elsewhere.
  bool stored = false;
  // The daemon's content ("size:hash") when the buffer is known to hold
  // exactly it; empty after a change here.
  std::string synced = {};
  // Moved or removed elsewhere while open here: nothing more of it is
  // stored under the old name, and every write-back of a change fails.
  bool lost = false;
};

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
  void on_stale_attributes(std::function<void(uint64_t ino)> notify) { stale_attributes_ = std::move(notify); }
  // Holds that readers let go are handed to `send` (a HoldReleaser), off
  // the close path; without it each is released before the close answers.
  void release_holds_with(std::function<void(std::string hold)> send) { release_hold_ = std::move(send); }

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
  // What one handle the kernel holds refers to.
  struct Handle {
    std::string path = {};  // follows renames
    uint64_t ino = 0;
    // A handle that writes: the path's open file.
    std::shared_ptr<OpenFileEntry> file = {};
    // A handle that reads a file whose name it lost (moved or removed
    // elsewhere, unlinked or renamed over here) while writers here held it:
    // that file, which it reads from then on.
    std::shared_ptr<const OpenFileEntry> writers = {};
    bool append = false;
    // A handle that reads: the version its open found (empty: none), whether
    // that version can be told apart from the next (a file queued in the
    // last seconds cannot), its size and content hash, and its bytes once
    // fetched.
    std::string version = {};
    bool settled = false;
    std::optional<uint64_t> size = {};
    std::string hash = {};
    std::optional<int64_t> arrived = {};  // the record's upload time
    // A version still queued by this mount: the content hash of what it
    // queued, which the record gains when the sync pass stores it.
    std::string queued_hash = {};
    std::shared_ptr<const HeldFile> bytes = {};
    bool gone = false;  // its version was replaced before its bytes were fetched
    // The daemon's hold on that version until its bytes are fetched, and the
    // name it was taken under: the first read pulls through it, whatever the
    // name holds by then, also once the handle lost the name.
    std::string hold = {};
    std::string held_as = {};
  };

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
  // A handle opened on its inode; the writers' file it shares, if any.
  void hold(uint64_t fh, Handle h, const std::shared_ptr<OpenFileEntry>& writers = {});
  OpenFileEntry* first_open_entry(const std::string& path);
  bool has_open_entry(const std::string& path) const;
  // The open file of the path, made with the given content when none is open.
  std::shared_ptr<OpenFileEntry> open_file_for(const std::string& path);
  // A path and everything below it take the new name: inodes, open files,
  // handles and local folders.
  void move_paths(const std::string& from, const std::string& to);
  // The path and everything below it are gone: open files there are marked
  // removed and dropped from the table, inodes forgotten.
  void drop_paths(const std::string& path);
  // Readers of `path` that have no bytes yet fetch them now, before the
  // file they opened is replaced.
  void pin_readers(const std::string& path);
  // The bytes a reading handle serves: its version's, fetched on first use.
  // `quiet`: a version found replaced is not logged (an open tries again).
  int reader_bytes(Handle& h, uint64_t ino, const HeldFile*& out, bool quiet = false);
  void invalidate(const std::string& path);
  // 0, or EINVAL (logged) for a name the store cannot hold.
  int check_name(std::string_view op, std::string_view name, const std::string& path);
  // Before an open: cached bytes of another version than the stored one are
  // dropped and the kernel told of changed attributes. ENOENT for a file
  // the daemon no longer holds, when opened for reading. `record` gets the
  // daemon's record, none when it could not be had.
  // With `hold`, the record comes with the daemon's hold on its version.
  int check_current(uint64_t ino, const std::string& path, bool read_only,
                    std::optional<core::api::FileAttr>& record, std::string* hold = nullptr);
  // The daemon lets go of the handle's hold, if it has one.
  void let_go(Handle& h);
  // Pulls the handle's version into `transfer`: through its hold while it
  // has one, else by name. Throws the pull's error.
  void pull_version(Handle& h, const std::string& transfer);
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
  // What a record's content is known as: its hash and size; for a file
  // still queued, the hash of what this mount queued there, else the
  // record's size and upload time.
  Version version_of_record(const core::api::FileAttr& f) const;
  std::string content_of(const core::api::FileAttr& f) const { return version_of_record(f).key(); }
  // After a write-back: the daemon holds `content` (hash) of `e`, shown with
  // the time of its last change here.
  void remember_written(OpenFileEntry& e, const std::string& hash);
  // The daemon still holds the version a reading handle opened under its
  // name (true too when it cannot tell).
  bool still_stored(const Handle& h);
  // A reading handle takes the version of `record` as the one it reads.
  void read_version(Handle& h, const core::api::FileAttr& record);
  // The last writer of `e` here is gone: the readers of its path, which
  // read the writers' bytes meanwhile, read on in the version the daemon
  // holds now. Takes the buffer when that is the version it holds.
  void reopen_readers(OpenFileEntry& e);
  // A handle that wrote let go of `file`: what it left is stored, and the
  // last writer's release hands the file to its readers.
  void release_writer(uint64_t fh, std::shared_ptr<OpenFileEntry> file);
  // True (logged) when a file the daemon held is no longer under its name:
  // moved or removed elsewhere while open here.
  bool lost_elsewhere(OpenFileEntry& e, std::string_view op);
  struct stat local_dir_attr(uint64_t ino) const;
  // getattr/lookup after the open-file step: the daemon's record, else a
  // local directory, else ENOENT for a 404 and EIO for a failure.
  int attr_from_daemon(const std::string& path, std::optional<uint64_t> ino, EntryReply& out);

  // Content for a new write entry: the stored file, empty when the daemon
  // says there is none; EIO otherwise.
  int fetch_for_write(const std::string& path, OpenFileEntry& e);
  int resize_buffer(OpenFileEntry& e, uint64_t size);
  int write_back(uint64_t fh, OpenFileEntry& e, std::string_view op);
  // Sends the one changed slice, if only one changed, onto the version the
  // buffer started from; false when that cannot be done (more slices changed
  // or the slice count did, no such version, the daemon holds another one, a
  // refused patch), and the whole file must go.
  // `replaced`: the daemon refused the patch because the file was replaced
  // since it was opened.
  bool patch_changed_slices(OpenFileEntry& e, bool& replaced);
  int queue_whole_file(uint64_t fh, OpenFileEntry& e, std::string_view op);

  std::shared_ptr<DaemonApi> client_;
  std::mutex cache_mu_;
  ReadCache cache_;
  uint64_t max_file_bytes_;
  InodeTable inodes_;
  std::map<uint64_t, Handle> handles_;
  std::map<std::string, std::shared_ptr<OpenFileEntry>> open_files_;  // by path
  std::shared_ptr<const HeldFile> unowned_bytes_;  // what read_source last served an unknown handle
  std::set<std::string> local_dirs_;
  // The content hash and size of each file this mount queued whole, until a
  // record with a hash of its own is seen.
  std::map<std::string, std::pair<uint64_t, std::string>> queued_hashes_;
  std::deque<std::string> queued_order_;  // oldest first; may name paths since gone
  static constexpr size_t kMaxQueuedHashes = 65536;
  std::function<void(uint64_t)> stale_attributes_;
  std::function<void(std::string)> release_hold_;
  uint64_t next_fh_ = 1;
};

}  // namespace morvane::mount
