/*
 * Passes file and directory calls on to a wrapped env, after check() has counted them and thrown
 * if a fault is due, and records what is needed to roll the disk back to its durable state. files_
 * holds per file a snapshot of the bytes from before the first unsynced change; changes_ lists
 * entry changes in the order made. Syncs discard records, and crash() plays them back onto the
 * wrapped env. One non-recursive mutex guards it all, so code holding it calls base_ and the
 * private helpers, never the public methods.
 */
#include "core/env/fault_env.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

namespace morvane::core::env {
namespace {

// Gives equivalent spellings of a path one form, so it can serve as a key: "a/./b/" becomes "a/b",
// while "/" stays as it is. This is text work only; links are not resolved.
path norm(const path& p) {
  path n = p.lexically_normal();
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
  return n;
}

// A bare name such as "f" lies in ".", the same spelling sync_dir() uses for an empty path, so the
// two compare equal.
path dir_of(const path& p) {
  const path n = norm(p);
  return n.has_parent_path() ? n.parent_path() : path(".");
}

[[noreturn]] void injected(int err) {
  throw std::system_error(err, std::generic_category(), "injected fault");
}

}  // namespace

// A file of the wrapped env, seen through the fault env.
class FaultFile final : public File {
 public:
  FaultFile(FaultInjectionEnv& env, std::unique_ptr<File> base,
            std::shared_ptr<FaultInjectionEnv::FileState> state, uint64_t generation)
      : env_(env), base_(std::move(base)), state_(std::move(state)), generation_(generation) {}

  size_t read(std::span<uint8_t> buf) override {
    auto lock = enter(FaultInjectionEnv::Op::Read);
    return base_->read(buf);
  }
  size_t read_at(uint64_t offset, std::span<uint8_t> buf) override {
    auto lock = enter(FaultInjectionEnv::Op::Read);
    return base_->read_at(offset, buf);
  }
  void write_all(std::span<const uint8_t> data) override {
    auto lock = enter(FaultInjectionEnv::Op::Write);
    env_.before_change(state_);
    base_->write_all(data);
  }
  void write_at(uint64_t offset, std::span<const uint8_t> data) override {
    auto lock = enter(FaultInjectionEnv::Op::Write);
    env_.before_change(state_);
    base_->write_at(offset, data);
  }
  void truncate(uint64_t size) override {
    auto lock = enter(FaultInjectionEnv::Op::Write);
    env_.before_change(state_);
    base_->truncate(size);
  }
  uint64_t size() override {
    auto lock = enter(FaultInjectionEnv::Op::Stat);
    return base_->size();
  }
  void sync() override {
    auto lock = enter(FaultInjectionEnv::Op::Sync);
    // The snapshot goes only after the base sync has returned; if that throws, a crash still
    // brings the old bytes back.
    base_->sync();
    state_->synced.reset();
  }
  void chmod(mode_t mode) override {
    auto lock = enter(FaultInjectionEnv::Op::Chmod);
    base_->chmod(mode);
  }
  void close() override {
    auto lock = enter(FaultInjectionEnv::Op::Close);
    base_->close();
  }
  int fd() const override { return base_->fd(); }

 private:
  // Returns the lock rather than releasing it, so the caller holds the mutex until its base call
  // and bookkeeping are done. A stale file throws before check(), so that call is not counted.
  std::unique_lock<std::mutex> enter(FaultInjectionEnv::Op op) {
    std::unique_lock lock(env_.mu_);
    // A file opened before a crash belongs to a process that is gone.
    if (generation_ != env_.generation_) injected(EIO);
    env_.check(op);
    return lock;
  }

  FaultInjectionEnv& env_;
  std::unique_ptr<File> base_;
  std::shared_ptr<FaultInjectionEnv::FileState> state_;
  uint64_t generation_;
};

// ---- faults ----

void FaultInjectionEnv::fail_nth(Op op, int n, int err) {
  std::lock_guard lock(mu_);
  const auto i = static_cast<size_t>(op);
  // Keyed by absolute call number: with 3 calls so far and n = 2 the key is 5, so call 4 passes
  // and call 5 fails.
  faults_[{i, calls_[i] + n}] = err;
}

void FaultInjectionEnv::stop_after(int n) {
  std::lock_guard lock(mu_);
  // With total_ at 7 and n = 2 this is 9: calls 8 and 9 pass, call 10 is the first to fail.
  stop_at_ = total_ + n;
}

void FaultInjectionEnv::clear_faults() {
  std::lock_guard lock(mu_);
  faults_.clear();
  stop_at_.reset();
}

int FaultInjectionEnv::calls(Op op) const {
  std::lock_guard lock(mu_);
  return calls_[static_cast<size_t>(op)];
}

int FaultInjectionEnv::total_calls() const {
  std::lock_guard lock(mu_);
  return total_;
}

void FaultInjectionEnv::check(Op op) {
  const auto i = static_cast<size_t>(op);
  const int n = ++calls_[i];
  ++total_;
  if (stop_at_ && total_ > *stop_at_) injected(EIO);
  const auto it = faults_.find({i, n});
  if (it == faults_.end()) return;
  const int err = it->second;
  faults_.erase(it);
  injected(err);
}

// ---- state kept for a crash ----

std::shared_ptr<FaultInjectionEnv::FileState> FaultInjectionEnv::state_for(const path& p) {
  // The map and the open files share one state, so a write through a handle marks the file dirty
  // for the whole env.
  auto& slot = files_[norm(p)];
  if (!slot) slot = std::make_shared<FileState>(FileState{norm(p), std::nullopt});
  return slot;
}

std::optional<std::string> FaultInjectionEnv::durable_content(const path& p) {
  const auto it = files_.find(norm(p));
  if (it != files_.end() && it->second->synced) return it->second->synced;
  const auto info = base_.stat(p);
  if (!info || info->type != FileInfo::Type::Regular) return std::nullopt;
  return base_.read_file(p, std::numeric_limits<size_t>::max() - 1);
}

void FaultInjectionEnv::before_change(const std::shared_ptr<FileState>& st) {
  // Only the first change after a sync takes a snapshot. For "v1" overwritten at offset 1 and then
  // truncated, the second call finds "v1" kept and leaves it; a new snapshot would save bytes that
  // were never durable.
  if (st->synced) return;
  st->synced = durable_content(st->name).value_or("");
}

void FaultInjectionEnv::write_raw(const path& p, const std::string& content, mode_t mode) {
  OpenOptions o;
  o.access = OpenOptions::Access::Write;
  o.create = o.truncate = true;
  o.mode = mode;
  auto f = base_.open(p, o);
  f->write_all(content);
  // The mode given to open applies only to a newly created file and is cut by the umask, so it is
  // set again here.
  f->chmod(mode);
  f->close();
}

void FaultInjectionEnv::remove_tree(const path& p) {
  const auto info = base_.stat(p);
  if (!info) return;
  if (info->type == FileInfo::Type::Directory) {
    for (const auto& name : base_.list_dir(p)) remove_tree(p / name);
  }
  base_.remove(p);
}

void FaultInjectionEnv::crash() {
  std::lock_guard lock(mu_);
  // Files and sync groups carry the number they were made with, so raising it cuts them all off at
  // once.
  ++generation_;
  // Unsynced bytes first, at the names the files have now; undoing the
  // entry changes then carries them back where they were durable.
  for (const auto& [name, st] : files_) {
    if (!st->synced) continue;
    const auto info = base_.stat(st->name);
    if (info && info->type == FileInfo::Type::Regular) write_raw(st->name, *st->synced, info->mode);
  }
  // Newest first, so each step finds the tree its change left. With a synced "tmp" renamed over
  // "old", undoing the rename moves the file back to "tmp" and rewrites "old"; undoing the
  // creation then removes "tmp".
  for (auto it = changes_.rbegin(); it != changes_.rend(); ++it) {
    const DirChange& c = *it;
    switch (c.kind) {
      case DirChange::Kind::Create: base_.remove(c.name); break;
      case DirChange::Kind::MakeDir: remove_tree(c.name); break;
      case DirChange::Kind::Rename:
        if (base_.stat(c.name)) base_.rename(c.name, c.from);
        if (c.old_content) write_raw(c.name, *c.old_content, c.old_mode);
        break;
      case DirChange::Kind::Remove:
        if (c.old_content) write_raw(c.name, *c.old_content, c.old_mode);
        break;
      case DirChange::Kind::RemoveDir: base_.create_dir(c.name, c.old_mode); break;
    }
  }
  changes_.clear();
  files_.clear();
  faults_.clear();
  stop_at_.reset();
}

// ---- the Env calls ----

std::unique_ptr<File> FaultInjectionEnv::open(const path& p, const OpenOptions& options) {
  std::lock_guard lock(mu_);
  check(Op::Open);
  const bool existed = base_.stat(p).has_value();
  const bool writes = options.access != OpenOptions::Access::Read;
  auto st = state_for(p);
  // Opening with truncate destroys the bytes, so they are saved before the base open.
  if (existed && writes && options.truncate) before_change(st);
  auto file = base_.open(p, options);
  if (!existed && options.create) {
    changes_.push_back({DirChange::Kind::Create, dir_of(p), norm(p), {}, std::nullopt, 0});
    // Until it is synced, a new file holds nothing after a crash.
    if (!st->synced) st->synced = "";
  }
  return std::make_unique<FaultFile>(*this, std::move(file), std::move(st), generation_);
}

void FaultInjectionEnv::rename(const path& from, const path& to) {
  std::lock_guard lock(mu_);
  check(Op::Rename);
  const auto old_info = base_.stat(to);
  auto old_content = durable_content(to);
  base_.rename(from, to);
  changes_.push_back({DirChange::Kind::Rename, dir_of(to), norm(to), norm(from),
                      std::move(old_content), old_info ? old_info->mode : mode_t(0600)});
  // The state moves with the file, so its snapshot and the handles open on it now belong to the
  // new name. The replaced file's state is dropped first, since insert() does not overwrite an
  // existing key.
  auto moved = files_.extract(norm(from));
  files_.erase(norm(to));
  if (moved) {
    moved.key() = norm(to);
    moved.mapped()->name = norm(to);
    files_.insert(std::move(moved));
  }
}

bool FaultInjectionEnv::remove(const path& p) {
  std::lock_guard lock(mu_);
  check(Op::Remove);
  const auto info = base_.stat(p);
  if (!info) return base_.remove(p);
  if (info->type == FileInfo::Type::Directory) {
    const bool removed = base_.remove(p);
    changes_.push_back({DirChange::Kind::RemoveDir, dir_of(p), norm(p), {}, std::nullopt, info->mode});
    return removed;
  }
  auto old_content = durable_content(p);
  const bool removed = base_.remove(p);
  changes_.push_back({DirChange::Kind::Remove, dir_of(p), norm(p), {}, std::move(old_content),
                      info->mode});
  // Handles still open keep their state alive, but crash() no longer sees it and so cannot write
  // it over the restored file.
  files_.erase(norm(p));
  return removed;
}

bool FaultInjectionEnv::create_dir(const path& p, mode_t mode) {
  std::lock_guard lock(mu_);
  check(Op::CreateDir);
  const bool made = base_.create_dir(p, mode);
  // A directory that existed already must not be recorded, or a crash would delete it with its
  // content.
  if (made) changes_.push_back({DirChange::Kind::MakeDir, dir_of(p), norm(p), {}, std::nullopt, mode});
  return made;
}

void FaultInjectionEnv::sync_dir(const path& dir) {
  std::lock_guard lock(mu_);
  check(Op::SyncDir);
  base_.sync_dir(dir);
  const path d = norm(dir.empty() ? path(".") : dir);
  // Only changes directly in this directory become durable: syncing "d" settles the entry "d/e",
  // but not the entry "d" in its parent.
  std::erase_if(changes_, [&](const DirChange& c) { return c.dir == d; });
}

// A group's commit counts as a sync (and fails like one), and makes
// everything written so far durable, as syncing the whole disk does.
class FaultSyncGroup final : public SyncGroup {
 public:
  FaultSyncGroup(FaultInjectionEnv& env, std::unique_ptr<SyncGroup> base, uint64_t generation)
      : env_(env), base_(std::move(base)), generation_(generation) {}
  void commit() override { env_.commit_group(*base_, generation_); }

 private:
  FaultInjectionEnv& env_;
  std::unique_ptr<SyncGroup> base_;
  uint64_t generation_;
};

std::unique_ptr<SyncGroup> FaultInjectionEnv::begin_sync_group(const path& within) {
  std::lock_guard lock(mu_);
  check(Op::Open);
  return std::make_unique<FaultSyncGroup>(*this, base_.begin_sync_group(within), generation_);
}

void FaultInjectionEnv::commit_group(SyncGroup& base, uint64_t generation) {
  std::lock_guard lock(mu_);
  // A group begun before a crash belongs to a process that is gone.
  if (generation != generation_) injected(EIO);
  check(Op::Sync);
  // A failed commit throws here and leaves all snapshots and changes in place.
  base.commit();
  for (auto& [name, st] : files_) st->synced.reset();
  changes_.clear();
}

std::vector<std::string> FaultInjectionEnv::list_dir(const path& dir) {
  std::lock_guard lock(mu_);
  check(Op::List);
  return base_.list_dir(dir);
}

std::optional<FileInfo> FaultInjectionEnv::stat(const path& p, bool follow_links) {
  std::lock_guard lock(mu_);
  check(Op::Stat);
  return base_.stat(p, follow_links);
}

void FaultInjectionEnv::chmod(const path& p, mode_t mode) {
  std::lock_guard lock(mu_);
  check(Op::Chmod);
  base_.chmod(p, mode);
}

}  // namespace morvane::core::env
