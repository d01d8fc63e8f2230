#include "mount/inode_table.h"

#include <time.h>

#include <fmt/format.h>

#include <algorithm>

namespace morvane::mount {

bool at_or_under(const std::string& path, const std::string& top) {
  return path == top || (path.size() > top.size() && path.starts_with(top) && path[top.size()] == '/');
}

bool Version::same_as(const Version& now) const {
  if (size != now.size) return false;
  if (!hash.empty() && !now.hash.empty()) return hash == now.hash;
  // Still queued: the same upload. A hash learned from this version's bytes
  // meets the record of that upload as long as it has none.
  if (now.hash.empty()) return queued_at == now.queued_at && (hash.empty() || queued_at != 0);
  // A queued version whose bytes nobody here has seen, met with a hash at
  // its size: taken for the pass storing it.
  return true;
}

std::string Version::key() const {
  return hash.empty() ? fmt::format("{}:queued at {}", size, queued_at) : fmt::format("{}:{}", size, hash);
}

namespace {

timespec now_realtime() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

}  // namespace

InodeTable::InodeTable() {
  inodes_[kRootInode] = Inode{"/", true, true};
  inodes_[kRootInode].time = now_realtime();
  by_path_["/"] = kRootInode;
}

Inode* InodeTable::find(uint64_t ino) {
  auto it = inodes_.find(ino);
  return it == inodes_.end() ? nullptr : &it->second;
}

const Inode* InodeTable::find(uint64_t ino) const {
  auto it = inodes_.find(ino);
  return it == inodes_.end() ? nullptr : &it->second;
}

std::optional<uint64_t> InodeTable::inode_of(const std::string& path) const {
  auto it = by_path_.find(path);
  if (it == by_path_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> InodeTable::path_of(uint64_t ino) const {
  const Inode* n = find(ino);
  if (!n || !n->named) return std::nullopt;
  return n->path;
}

std::string InodeTable::parent_path(uint64_t parent) const {
  const Inode* n = find(parent);
  return n ? n->path : "/";
}

uint64_t InodeTable::add(const std::string& path, bool is_dir) {
  if (auto it = by_path_.find(path); it != by_path_.end()) detach(it->second);
  const uint64_t ino = next_inode_++;
  inodes_[ino] = Inode{path, true, is_dir};
  // A folder the daemon knows only from the files below it has no time of
  // its own: it shows the time the mount first met it, look after look.
  if (is_dir) inodes_[ino].time = now_realtime();
  by_path_[path] = ino;
  release_if_unheld(ino);  // kept for a while until the kernel or a handle takes it
  return ino;
}

uint64_t InodeTable::of_kind(const std::string& path, bool is_dir) {
  if (auto it = by_path_.find(path); it != by_path_.end() && inodes_.at(it->second).is_dir == is_dir)
    return it->second;
  return add(path, is_dir);
}

void InodeTable::looked_up(uint64_t ino) {
  if (Inode* n = find(ino)) {
    ++n->lookups;
    held_again(*n);
  }
}

void InodeTable::held_again(Inode& n) {
  if (n.unheld_mark == 0) return;
  n.unheld_mark = 0;
  --unheld_count_;
}

void InodeTable::forget(uint64_t ino, uint64_t count) {
  Inode* n = find(ino);
  if (!n || ino == kRootInode) return;
  n->lookups -= std::min(count, n->lookups);
  release_if_unheld(ino);
}

void InodeTable::opened(uint64_t ino, const std::shared_ptr<OpenFileEntry>& writers) {
  Inode* n = find(ino);
  if (!n) return;
  ++n->handles;
  held_again(*n);
  if (writers) n->writers = writers;
}

void InodeTable::closed(uint64_t ino) {
  Inode* n = find(ino);
  if (!n) return;
  if (n->handles > 0) --n->handles;
  release_if_unheld(ino);
}

void InodeTable::detach(uint64_t ino) {
  Inode* n = find(ino);
  if (!n || ino == kRootInode) return;
  if (n->named) {
    if (auto p = by_path_.find(n->path); p != by_path_.end() && p->second == ino) by_path_.erase(p);
    n->named = false;
  }
  release_if_unheld(ino);
}

void InodeTable::erase(std::map<uint64_t, Inode>::iterator it) {
  held_again(it->second);
  if (it->second.named)
    if (auto p = by_path_.find(it->second.path); p != by_path_.end() && p->second == it->first) by_path_.erase(p);
  inodes_.erase(it);
}

void InodeTable::release_if_unheld(uint64_t ino) {
  auto it = inodes_.find(ino);
  if (it == inodes_.end() || ino == kRootInode || !unheld(it->second)) return;
  if (!it->second.named) {
    erase(it);
    return;
  }
  // A named inode nobody holds is kept (readdir hands out numbers the kernel
  // may look up next; the kernel forgets entries it will look up again),
  // within a bound.
  if (it->second.unheld_mark != 0) return;  // waiting already
  it->second.unheld_mark = next_mark_++;
  ++unheld_count_;
  unheld_.emplace_back(ino, it->second.unheld_mark);
  while (unheld_count_ > kMaxUnheld && !unheld_.empty()) {
    const auto [old, mark] = unheld_.front();
    unheld_.pop_front();
    auto o = inodes_.find(old);
    if (o == inodes_.end() || o->second.unheld_mark != mark) continue;
    if (unheld(o->second)) erase(o);
    else held_again(o->second);  // taken by its writers meanwhile
  }
  // Entries of inodes held again since are dropped now and then, so an
  // inode looked up and forgotten over and over costs no memory.
  if (unheld_.size() > 2 * kMaxUnheld) {
    std::erase_if(unheld_, [this](const auto& e) {
      const Inode* n = find(e.first);
      return !n || n->unheld_mark != e.second;
    });
  }
}

std::shared_ptr<OpenFileEntry> InodeTable::writers_of(uint64_t ino) const {
  const Inode* n = find(ino);
  return n ? n->writers.lock() : nullptr;
}

bool InodeTable::open_here(uint64_t ino) const {
  const Inode* n = find(ino);
  return n && (n->handles > 0 || !n->writers.expired());
}

void InodeTable::move(const std::string& from, const std::string& to) {
  detach_under(to);
  for (const auto& p : keys_under(by_path_, from)) {
    const uint64_t ino = by_path_[p];
    by_path_.erase(p);
    const std::string renamed = to + p.substr(from.size());
    by_path_[renamed] = ino;
    inodes_.at(ino).path = renamed;
  }
}

void InodeTable::detach_under(const std::string& path) {
  for (const auto& p : keys_under(by_path_, path)) detach(by_path_.at(p));
}

}  // namespace morvane::mount
