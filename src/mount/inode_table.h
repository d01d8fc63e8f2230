// The inodes the mount hands to the kernel: each name's current inode, the
// kernel's references to each and the handles open on it, and when a record
// may go. A version keeps its number for as long as it is its name's
// version: the kernel forgetting an inode (it does so whenever its entry
// times out unused) does not take the number away, so a later lookup of the
// same version answers the same inode with the same time.
//
// Contract:
//  - Lifetimes. The root's record never goes. Another record lives while the
//    kernel holds references to it (looked_up .. forget), a handle is open
//    on it (opened .. closed) or its writers' file lives; then a named one
//    waits among the unheld (at most kMaxUnheld, the longest unheld going
//    first) and an unnamed one (detached) goes. References returned by
//    find/at are valid until the next call that may erase a record (add,
//    forget, closed, detach, release_if_unheld, move, detach_under).
//  - Locking. None: the table belongs to one MountFs and is called only from
//    the FUSE session's thread that serves it.
//  - Callers. MountFs and the OpenFiles it owns: every reply that hands the
//    kernel an inode calls looked_up, the kernel's FORGET calls forget, each
//    handle pairs opened with closed (OpenFiles); detach, move and
//    detach_under follow what the names show.
//    What a version is and when an inode shows another (Version::same_as,
//    MountFs::shows and MountFs::take_up) are MountFs's rules; the table
//    keeps what they decided.
#pragma once

#include <ctime>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morvane::mount {

inline constexpr uint64_t kRootInode = 1;

struct OpenFileEntry;

// `path` itself or a path below it.
bool at_or_under(const std::string& path, const std::string& top);

namespace detail {
inline const std::string& key_of(const std::string& k) { return k; }
template <class V>
const std::string& key_of(const std::pair<const std::string, V>& kv) {
  return kv.first;
}
}  // namespace detail

// The keys of a sorted map or set at or under `top`.
template <class Sorted>
std::vector<std::string> keys_under(const Sorted& m, const std::string& top) {
  std::vector<std::string> out;
  for (auto it = m.lower_bound(top); it != m.end() && detail::key_of(*it).starts_with(top); ++it)
    if (at_or_under(detail::key_of(*it), top)) out.push_back(detail::key_of(*it));
  return out;
}

// What a stored file's content is known as: its size and content hash; for
// a file still queued elsewhere (its record has no hash yet), its size and
// upload time.
struct Version {
  uint64_t size = 0;
  std::string hash = {};
  int64_t queued_at = 0;
  // The same content as `now`: the same hash; or, for a version queued
  // elsewhere, the same upload time while `now` is still queued, or a hash
  // the sync pass gave it since at the same size (when the hash of its
  // bytes is not known here: once a reader fetched them, it is).
  bool same_as(const Version& now) const;
  // "size:hash", or "size:queued at T".
  std::string key() const;
};

// One inode handed to the kernel: a folder by its path, a file by its path
// and the version it shows. A file's inode shows one version: a change made
// here (writers of this mount, a rename) keeps the inode, a new version from
// elsewhere gets a new one, and the old one keeps answering for the handles
// open on it.
struct Inode {
  std::string path = {};
  bool named = true;  // the name's current inode
  bool is_dir = false;
  std::optional<Version> version = {};  // none until a record or a write-back tells it
  // The modification time shown; a folder's, where the daemon has no record
  // of it, the time this mount first met it.
  timespec time = {};
  uint64_t lookups = 0;  // the kernel's references
  uint64_t handles = 0;  // open here
  std::weak_ptr<OpenFileEntry> writers = {};  // the open file its writers share
  uint64_t unheld_mark = 0;  // its place among the unheld, 0 while held
};

class InodeTable {
 public:
  // Named inodes nothing holds (listed, or forgotten by the kernel), kept at
  // most: beyond it the longest unheld goes, and its name gets a new number
  // when it is met again.
  static constexpr size_t kMaxUnheld = 16384;

  InodeTable();

  Inode* find(uint64_t ino);
  const Inode* find(uint64_t ino) const;
  Inode& at(uint64_t ino) { return *find(ino); }
  const Inode& at(uint64_t ino) const { return *find(ino); }
  // The inode a name shows now.
  std::optional<uint64_t> inode_of(const std::string& path) const;
  // The name an inode shows; none once another inode took it or it went.
  std::optional<std::string> path_of(uint64_t ino) const;
  // The folder an inode names; the root for one not known.
  std::string parent_path(uint64_t parent) const;
  size_t records() const { return inodes_.size(); }
  size_t named() const { return by_path_.size(); }

  // A new inode for the path; the one it had is detached.
  uint64_t add(const std::string& path, bool is_dir);
  // The path's inode when it is of that kind (true: a folder), else a new
  // one: the kernel takes an inode that changes between file and folder for
  // a broken one.
  uint64_t of_kind(const std::string& path, bool is_dir);

  // The kernel took a reference (a lookup, create, mkdir or mknod answered).
  void looked_up(uint64_t ino);
  // The kernel dropped `count` references.
  void forget(uint64_t ino, uint64_t count);
  // A handle opened on the inode; `writers` is the file its writers share.
  void opened(uint64_t ino, const std::shared_ptr<OpenFileEntry>& writers = {});
  // A handle on it was released.
  void closed(uint64_t ino);
  // The inode no longer shows its name; its record goes once nothing holds it.
  void detach(uint64_t ino);
  // Let go by whatever held it: an unnamed record goes, a named one waits
  // among the unheld.
  void release_if_unheld(uint64_t ino);

  std::shared_ptr<OpenFileEntry> writers_of(uint64_t ino) const;
  // A handle here is open on it, or its writers' file is.
  bool open_here(uint64_t ino) const;

  // Names at or under `from` take the place of the same names under `to`.
  void move(const std::string& from, const std::string& to);
  // Names at or under `path` are gone.
  void detach_under(const std::string& path);

 private:
  static bool unheld(const Inode& n) { return n.lookups == 0 && n.handles == 0 && n.writers.expired(); }
  void erase(std::map<uint64_t, Inode>::iterator it);
  // Taken out of the unheld.
  void held_again(Inode& n);

  std::map<uint64_t, Inode> inodes_;
  std::map<std::string, uint64_t> by_path_;  // each name's current inode
  // Oldest first, each with the mark it was given: one held again since, or
  // let go again later, carries another mark and is skipped.
  std::deque<std::pair<uint64_t, uint64_t>> unheld_;
  size_t unheld_count_ = 0;  // inodes among the unheld, each once
  uint64_t next_mark_ = 1;
  uint64_t next_inode_ = 2;
};

}  // namespace morvane::mount
