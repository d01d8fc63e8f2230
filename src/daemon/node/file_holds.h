// Versions the mount's open readers hold. An open that reads nothing fetches
// nothing, yet a reader reads the version it opened whatever happens to the
// name afterwards: its open takes a hold, a copy of the version's record, and
// its first read pulls through it. While held, the release of replaced or
// removed versions passes over that version's copies (here and at holders).
//
// Holds are bounded in number and in time, so a mount that dies holding some
// pins nothing for long; a pull through a hold spends it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/db/manifest.h"
#include "core/env/env.h"

namespace morvane::daemon {

class FileHolds {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Clock = std::function<TimePoint()>;
  static constexpr size_t kMaxHolds = 4096;
  // Long enough for a reader that opens and reads later; short enough that a
  // dead mount's holds do not keep a removal's space for long.
  static constexpr std::chrono::minutes kLife{30};
  // A record copy costs memory by its shards: holds of large files are
  // bounded by their shards together too (about 100 MiB of records).
  static constexpr size_t kMaxShards = size_t{1} << 20;

  // The clock defaults to the monotonic one.
  explicit FileHolds(Clock clock = {}, size_t max_shards = kMaxShards);
  FileHolds(const FileHolds&) = delete;
  FileHolds& operator=(const FileHolds&) = delete;

  // A hold's id: 32 lowercase hex characters from 16 random bytes.
  static std::string new_id(core::env::Env& env);
  static bool is_id(const std::string& text);

  // Holds `record` under `id`; false when the bound is reached (or the id is
  // taken).
  bool hold(const std::string& id, core::FileRecord record);
  // The held record of a live hold.
  std::optional<core::FileRecord> record(const std::string& id);
  // False when there was no such live hold.
  bool release(const std::string& id);
  // Lets each live hold of `ids` go; how many there were.
  size_t release(const std::vector<std::string>& ids);
  void clear();
  size_t size();

  // Whether a live hold's version uses the chunk or shard named (a chunk id
  // or a fragment id): its copies stay while it does.
  bool keeps(const std::string& name);
  // The held versions' shards at holders: (fragment id, holder).
  std::vector<std::pair<std::string, std::string>> remote_shards();

 private:
  using Expiries = std::multimap<TimePoint, std::string>;
  struct Entry {
    core::FileRecord record;
    Expiries::iterator expiry;
  };
  bool release_locked(const std::string& id);
  // Every call looks at the holds whose time ran out, not at all of them.
  void expire_locked();
  void count_locked(const core::FileRecord& record, int delta);

  Clock clock_;
  const size_t max_shards_;
  std::mutex mu_;
  std::map<std::string, Entry> holds_;
  Expiries expiries_;  // when each hold's time runs out -> its id
  std::map<std::string, size_t> names_;  // chunk and fragment ids -> holds using them
  size_t held_shards_ = 0;                // the held records' shards together
};

}  // namespace morvane::daemon
