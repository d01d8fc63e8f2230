// Versions the mount's open readers hold. An open that reads nothing fetches
// nothing, yet a reader reads the version it opened whatever happens to the
// name afterwards: its open takes a hold, a copy of what the version is (its
// file row and chunks), and its first read pulls through it. While held, the
// release of replaced or removed versions passes over the copies of those
// chunks (here and at holders), so the manifest keeps knowing where they are
// (Manifest::known_copies): an open need not read where they are.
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
  // A held version costs memory by its chunks: holds of large files are
  // bounded by their chunks together too (about 64 MiB of records, 1 TiB of
  // files at the default chunk size).
  static constexpr size_t kMaxChunks = size_t{1} << 18;

  // The clock defaults to the monotonic one.
  explicit FileHolds(Clock clock = {}, size_t max_chunks = kMaxChunks);
  FileHolds(const FileHolds&) = delete;
  FileHolds& operator=(const FileHolds&) = delete;

  // A hold's id: 32 lowercase hex characters from 16 random bytes.
  static std::string new_id(core::env::Env& env);
  static bool is_id(const std::string& text);

  // Holds the version `record` names (its shard rows, if any, are dropped)
  // under `id`; false when the bound is reached (or the id is taken).
  bool hold(const std::string& id, core::FileRecord record);
  // The held version of a live hold: its file row and chunks, no shards.
  std::optional<core::FileRecord> record(const std::string& id);
  // False when there was no such live hold.
  bool release(const std::string& id);
  // Lets each live hold of `ids` go; how many there were.
  size_t release(const std::vector<std::string>& ids);
  void clear();
  size_t size();

  // Whether a live hold's version uses the chunk or shard named (a chunk id
  // or a fragment id, "<chunk id>_<index>"): its copies stay while it does.
  bool keeps(const std::string& name);
  // The chunks of the held versions, each once.
  std::vector<std::string> chunk_ids();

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
  const size_t max_chunks_;
  std::mutex mu_;
  std::map<std::string, Entry> holds_;
  Expiries expiries_;  // when each hold's time runs out -> its id
  std::map<std::string, size_t> chunks_;  // chunk ids -> holds using them
  size_t held_chunks_ = 0;                 // the held records' chunks together
};

}  // namespace morvane::daemon
