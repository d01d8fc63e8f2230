// Whole files read from the daemon, kept by virtual path within a byte
// budget and a count of files. An entry lives 300 s after its last use, and
// carries the stored version its bytes are of, so an open can drop it once
// the file has changed; the oldest inserted go first when room is needed.
// The bytes sit in unnamed files (HeldFile), never in this process's
// memory, and are freed with them.
//
// Readers keep the copies they were handed after the cache lets them go;
// those bytes still count against the budget, so the cache gives way to
// them. Past a bound on descriptors new copies are packed into one spill
// file, so any number of readers holds few descriptors.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mount/held_file.h"

namespace morvane::mount {

class ReadCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kIdleLife{300};
  // Each entry holds a descriptor open; this keeps the cache well inside the
  // process's limit.
  static constexpr size_t kMaxFiles = 256;
  // Copies beyond this many descriptors held in the process are packed.
  static constexpr size_t kMaxDescriptors = 256;

  // `budget` in bytes. The clock defaults to the monotonic one.
  explicit ReadCache(uint64_t budget, Clock clock = {}, size_t max_files = kMaxFiles,
                     size_t max_descriptors = kMaxDescriptors);
  ReadCache(const ReadCache&) = delete;
  ReadCache& operator=(const ReadCache&) = delete;

  // The live entry (its last use renewed), or null. A handle may keep the
  // bytes after the entry goes.
  std::shared_ptr<const HeldFile> get(const std::string& path);
  // The live entry when it holds `version` and that version can be told
  // apart from the next one (an empty version matches nothing), else null.
  std::shared_ptr<const HeldFile> get(const std::string& path, const std::string& version);
  // The live entry when its bytes have the content hash `hash` (empty
  // matches nothing): the same bytes, whatever version they were pulled as.
  std::shared_ptr<const HeldFile> get_same(const std::string& path, const std::string& hash);
  // Returns the entry. `version` names the stored version the bytes are of;
  // `trusted` false when another version may yet carry the same name (a
  // file still queued, in its first seconds), so `get` does not hand it out.
  // `hash`: the bytes' content hash, when known.
  std::shared_ptr<const HeldFile> insert(const std::string& path, HeldFile file, std::string version = {},
                                         bool trusted = true, std::string hash = {});
  // Drops the path's entry unless it holds `version` (an empty version
  // matches nothing).
  void keep_only_version(const std::string& path, const std::string& version);
  void remove(std::string path);  // by value: callers pass keys of the maps it changes
  // Drops the path and every path below it.
  void remove_tree(const std::string& path);

  uint64_t budget() const { return budget_; }
  // Bytes of the entries and of the copies readers still hold.
  uint64_t used();
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::shared_ptr<const HeldFile> data;
    std::chrono::steady_clock::time_point last_access;
    uint64_t size = 0;
    std::string version;
    bool trusted = true;
    std::string hash;
  };
  // A copy let go by the cache and still held by a reader.
  struct Held {
    std::weak_ptr<const HeldFile> data;
    uint64_t size = 0;
  };
  bool expired(const Entry& e, std::chrono::steady_clock::time_point now) const;
  uint64_t held_bytes();

  Clock clock_;
  uint64_t budget_;
  size_t max_files_;
  size_t max_descriptors_;
  uint64_t used_ = 0;  // the entries' bytes
  std::vector<Held> held_;
  std::shared_ptr<SpillFile> spill_ = std::make_shared<SpillFile>();
  bool over_budget_ = false;  // logged once per time over
  std::deque<std::string> order_;  // insertion order, oldest first
  std::map<std::string, Entry> entries_;
};

}  // namespace morvane::mount
