// Whole files read from the daemon, kept by virtual path within a byte
// budget and a count of files. An entry lives 300 s after its last use, and
// carries the stored version its bytes are of, so an open can drop it once
// the file has changed; the oldest inserted go first when room is needed.
// The bytes sit in unnamed files (HeldFile), never in this process's
// memory, and are freed with them.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "mount/held_file.h"

namespace morvane::mount {

class ReadCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kIdleLife{300};
  // Each entry holds a descriptor open; this keeps the cache well inside the
  // process's limit.
  static constexpr size_t kMaxFiles = 256;

  // `budget` in bytes. The clock defaults to the monotonic one.
  explicit ReadCache(uint64_t budget, Clock clock = {}, size_t max_files = kMaxFiles);
  ReadCache(const ReadCache&) = delete;
  ReadCache& operator=(const ReadCache&) = delete;

  // The live entry (its last use renewed), or null. A handle may keep the
  // bytes after the entry goes.
  std::shared_ptr<const HeldFile> get(const std::string& path);
  // The live entry when it holds `version` (an empty version matches
  // nothing), else null.
  std::shared_ptr<const HeldFile> get(const std::string& path, const std::string& version);
  // Returns the entry. `version` names the stored version the bytes are of;
  // empty when it cannot be told apart from the next one.
  std::shared_ptr<const HeldFile> insert(const std::string& path, HeldFile file, std::string version = {});
  // Drops the path's entry unless it holds `version` (an empty version
  // matches nothing).
  void keep_only_version(const std::string& path, const std::string& version);
  void remove(std::string path);  // by value: callers pass keys of the maps it changes
  // Drops the path and every path below it.
  void remove_tree(const std::string& path);

  uint64_t budget() const { return budget_; }
  uint64_t used() const { return used_; }
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::shared_ptr<const HeldFile> data;
    std::chrono::steady_clock::time_point last_access;
    uint64_t size = 0;
    std::string version;
  };
  bool expired(const Entry& e, std::chrono::steady_clock::time_point now) const;

  Clock clock_;
  uint64_t budget_;
  size_t max_files_;
  uint64_t used_ = 0;
  std::deque<std::string> order_;  // insertion order, oldest first
  std::map<std::string, Entry> entries_;
};

}  // namespace morvane::mount
