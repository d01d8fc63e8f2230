// An Env for tests that wraps another one and can fail chosen calls or
// simulate a crash of the machine.
//
// Failing: fail_nth(Op::Sync, 2, EIO) makes the second sync from now on fail
// with EIO; stop_after(n) lets n more calls through, then fails every call as
// if the process had died at that step.
//
// Crashing: the env remembers, per file, its content as of the last sync
// (files may be written anywhere, truncated or extended), and per directory
// the creations, renames and removals not yet made durable by sync_dir.
// crash() drops every unsynced byte and undoes every entry change of a
// directory that was not synced since, newest first; files opened before
// stop working (EIO), and the env is usable again, like a machine after
// reboot. A rename is durable with the target's directory.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/env/env.h"

namespace morvane::core::env {

class FaultInjectionEnv final : public Env {
 public:
  enum class Op { Open, Read, Write, Sync, SyncDir, Rename, Remove, CreateDir, Chmod, Close, List, Stat };
  static constexpr size_t kOpCount = 12;

  explicit FaultInjectionEnv(Env& base) : base_(base) {}

  // The n-th call (1 = the next one) of `op` from now on fails with `err`.
  void fail_nth(Op op, int n, int err = EIO);
  // The next `n` calls of any kind succeed; every later one fails with EIO
  // until crash() or clear_faults().
  void stop_after(int n);
  void clear_faults();
  // Calls of `op` so far (failed ones included).
  int calls(Op op) const;
  // Calls of every kind so far.
  int total_calls() const;

  // Drops what a power cut would lose, then clears every fault.
  void crash();

  std::unique_ptr<File> open(const path& p, const OpenOptions& options) override;
  void rename(const path& from, const path& to) override;
  bool remove(const path& p) override;
  bool create_dir(const path& p, mode_t mode) override;
  void sync_dir(const path& dir) override;
  std::unique_ptr<SyncGroup> begin_sync_group(const path& within) override;
  std::vector<std::string> list_dir(const path& dir) override;
  std::optional<FileInfo> stat(const path& p, bool follow_links = false) override;
  void chmod(const path& p, mode_t mode) override;
  void random_bytes(std::span<uint8_t> out) override { base_.random_bytes(out); }
  std::chrono::system_clock::time_point now() override { return base_.now(); }
  pid_t spawn(const SpawnOptions& options) override { return base_.spawn(options); }

 private:
  friend class FaultFile;
  friend class FaultSyncGroup;
  void commit_group(SyncGroup& base, uint64_t generation);

  // What the disk holds for a file after a crash when it is dirty.
  struct FileState {
    path name;                          // current name
    std::optional<std::string> synced;  // set while unsynced changes exist
  };
  // A directory entry change not yet made durable.
  struct DirChange {
    enum class Kind { Create, MakeDir, Rename, Remove, RemoveDir } kind;
    path dir;   // the directory whose sync makes it durable
    path name;  // created / removed / renamed-to
    path from;  // renamed-from
    // The durable content and mode of what was overwritten or removed.
    std::optional<std::string> old_content;
    mode_t old_mode = 0600;
  };

  // Counts the call and throws when a fault is due. Lock held.
  void check(Op op);
  // Called before a change to the file's bytes. Lock held.
  void before_change(const std::shared_ptr<FileState>& st);
  std::shared_ptr<FileState> state_for(const path& p);
  // What a crash would leave of the file now (nullopt: no file). Lock held.
  std::optional<std::string> durable_content(const path& p);
  void remove_tree(const path& p);
  void write_raw(const path& p, const std::string& content, mode_t mode);

  Env& base_;
  mutable std::mutex mu_;
  std::array<int, kOpCount> calls_{};
  std::map<std::pair<size_t, int>, int> faults_;  // (op, call number) -> errno
  int total_ = 0;
  std::optional<int> stop_at_;
  uint64_t generation_ = 0;
  std::map<path, std::shared_ptr<FileState>> files_;
  std::vector<DirChange> changes_;
};

}  // namespace morvane::core::env
