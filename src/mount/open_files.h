// The files open on the mount: every handle the kernel holds, the file the
// writers of a path share, the version each reader reads, and the
// write-back of what the writers changed. The read cache belongs here too:
// readers are served from it and write-backs drop what they replace.
//
// Contract:
//  - Lifetimes. A handle lives from open or create (or the first write of a
//    handle opened while its inode had no name) until release. The writers'
//    file of a path (OpenFileEntry) lives while a handle writes it; the
//    table of writers' files by path lets go of it at the last writer's
//    release, when it is marked removed (unlinked, renamed over, its folder
//    removed, created anew) or lost (moved or removed elsewhere); handles
//    and readers that still hold it keep it. A reader's bytes (from the
//    cache, shared) live until its release; its daemon hold until its first
//    read or its release. The content hash of what was queued whole is
//    kept per path until a record names a hash of its own (bounded).
//  - Locking. None, except the read cache's own lock: the class belongs to
//    one MountFs and is called only from the FUSE session's thread. The
//    hold releaser runs on its own thread and is only handed holds.
//  - Callers. Only MountFs: open, create, read, write, flush, fsync,
//    release and size changes come from the matching FUSE operations; the
//    namespace operations tell it of renames (moved), removals (dropped)
//    and names about to be replaced (pin_readers), and ask it which files
//    are being written (writers, files). Every handle it opens or releases
//    is told to the InodeTable (opened, closed). What version an inode shows
//    is MountFs's rule, asked through Rules; the content this mount queued
//    is kept here and read through version_of_record.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/records.h"
#include "core/bytes.h"
#include "mount/daemon_api.h"
#include "mount/held_file.h"
#include "mount/inode_table.h"
#include "mount/read_cache.h"

namespace morvane::mount {

// Open files are compared and patched in slices of the daemon's default chunk size.
inline constexpr uint64_t kSliceBytes = uint64_t{4} << 20;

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

class OpenFiles {
 public:
  using Files = std::map<std::string, std::shared_ptr<OpenFileEntry>>;

  // MountFs's rules on what an inode shows, which an open follows.
  struct Rules {
    // True when the inode shows the record (taking it up when it knew no
    // version yet).
    std::function<bool(uint64_t ino, const core::api::FileAttr& record)> shows;
    // The name's inode, with nothing open on it, shows `record` from now on.
    std::function<void(uint64_t ino, const core::api::FileAttr& record)> take_up;
  };

  // `cache_bytes`: the read cache's budget. `max_file_bytes`: the largest
  // file this process holds; larger sizes are refused with EFBIG.
  OpenFiles(std::shared_ptr<DaemonApi> client, InodeTable& inodes, Rules rules, uint64_t cache_bytes,
            uint64_t max_file_bytes, ReadCache::Clock clock = {});

  // A handle number nothing else uses (opendir takes them too).
  uint64_t new_handle() { return next_fh_++; }

  // ---- what the kernel's file operations reach ----

  int open(uint64_t ino, int flags, uint64_t& fh);
  // A new, empty file under `path` on the new inode `ino`, open through the
  // new handle `fh`; what was open under the name keeps its own bytes.
  std::shared_ptr<OpenFileEntry> create(const std::string& path, uint64_t ino, int flags, uint64_t& fh);
  // The file a read of `ino` through handle `fh` is served from: the
  // handle's own bytes when it writes, else the cached copy, pulled first
  // when there is none. Valid until the next call into this class.
  int read_source(uint64_t ino, uint64_t fh, const HeldFile*& out);
  // Bytes [offset, offset + size) of that file, cut at its end.
  int read(uint64_t ino, uint64_t fh, uint64_t offset, size_t size, core::Bytes& out);
  // Answers the byte count in `written`.
  int write(uint64_t ino, uint64_t fh, uint64_t offset, core::ByteView data, size_t& written);
  int flush(uint64_t fh);
  // What flush sends.
  int fsync(uint64_t fh) { return flush(fh); }
  void release(uint64_t fh);

  // The writers' file a size change of `ino` changes: the handle's, else
  // the one open under the inode's path; null when none.
  std::shared_ptr<OpenFileEntry> file_of(std::optional<uint64_t> fh, const std::optional<std::string>& path) const;
  // The writers' file cut or extended to `size`; a size it has is no change.
  int resize(OpenFileEntry& file, uint64_t size);
  // truncate(2) of a stored file no handle holds: the stored file changes
  // whole, so no slice lands on another version.
  int truncate_stored(const std::string& path, uint64_t size);

  // ---- the writers' files, for the namespace ----

  // The file written under `path`; null when none.
  std::shared_ptr<OpenFileEntry> writers(const std::string& path) const;
  bool being_written(const std::string& path) const { return files_.count(path) > 0; }
  const Files& files() const { return files_; }
  // The file written under `path`, made empty when none is (mknod's file,
  // held by its inode alone until a handle opens it).
  std::shared_ptr<OpenFileEntry> file_for(const std::string& path);
  // Readers of `path` (or below it) that have no bytes yet fetch them now,
  // before the file they opened is replaced or removed.
  void pin_readers(const std::string& path);
  // A path and everything below it took the new name: open files, handles,
  // queued contents and cached bytes follow (what `to` named is dropped).
  void moved(const std::string& from, const std::string& to);
  // The path and everything below it are gone: readers keep the file they
  // read, open files there are marked removed and let go.
  void dropped(const std::string& path);

  // ---- versions ----

  // What a record's content is known as: its hash and size; for a file
  // still queued, the hash of what this mount queued there, else the
  // record's size and upload time.
  Version version_of_record(const core::api::FileAttr& f) const;
  // A record names its content's hash now: what was queued there is known
  // by it from now on.
  void hash_named(const std::string& path) { queued_hashes_.erase(path); }

  // Called with an inode whose attributes, as the kernel last had them, are
  // no longer the stored file's.
  void on_stale_attributes(std::function<void(uint64_t ino)> notify) { stale_attributes_ = std::move(notify); }
  // Holds that readers let go are handed to `send`; without it each is
  // released before the close answers.
  void release_holds_with(std::function<void(std::string hold)> send) { release_hold_ = std::move(send); }

  // Inspection for tests.
  const OpenFileEntry* open_entry(uint64_t fh) const;
  size_t cached_files();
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

  // A handle opened on its inode; the writers' file it shares, if any.
  void hold(uint64_t fh, Handle h, const std::shared_ptr<OpenFileEntry>& writers = {});
  // The bytes a reading handle serves: its version's, fetched on first use.
  // `quiet`: a version found replaced is not logged (an open tries again).
  int reader_bytes(Handle& h, uint64_t ino, const HeldFile*& out, bool quiet = false);
  void invalidate(const std::string& path);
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
  // The daemon still holds the version a reading handle opened under its
  // name (true too when it cannot tell).
  bool still_stored(const Handle& h);
  // A reading handle takes the version of `record` as the one it reads.
  void read_version(Handle& h, const core::api::FileAttr& record);
  std::string content_of(const core::api::FileAttr& f) const { return version_of_record(f).key(); }
  // After a write-back: the daemon holds `content` (hash) of `e`, shown with
  // the time of its last change here.
  void remember_written(OpenFileEntry& e, const std::string& hash);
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
  InodeTable& inodes_;
  Rules rules_;
  std::mutex cache_mu_;
  ReadCache cache_;
  uint64_t max_file_bytes_;
  std::map<uint64_t, Handle> handles_;
  Files files_;  // the writers' files, by path
  std::shared_ptr<const HeldFile> unowned_bytes_;  // what read_source last served an unknown handle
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
