/*
 * Keeps a bounded in-memory table of file versions, each under an id, and answers which chunks
 * they still use. Three indexes move together under one mutex: holds by id, ids by expiry time,
 * and use counts by chunk id. Nothing runs in the background; expired holds are dropped at the
 * start of the next call that adds, looks up or releases.
 */
#include "daemon/node/file_holds.h"

#include <algorithm>

#include "core/bytes.h"

namespace morvane::daemon {
std::string FileHolds::new_id(core::env::Env& env) {
  uint8_t bytes[16];
  env.random_bytes(bytes);
  return core::to_hex(bytes);
}

bool FileHolds::is_id(const std::string& text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

FileHolds::FileHolds(Clock clock, size_t max_chunks) : clock_(std::move(clock)), max_chunks_(max_chunks) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

bool FileHolds::hold(const std::string& id, core::FileRecord record) {
  record.shards.clear();
  record.shards.shrink_to_fit();
  std::lock_guard lock(mu_);
  expire_locked();
  if (holds_.size() >= kMaxHolds || holds_.count(id)) return false;
  // The check before each addition keeps held_chunks_ within max_chunks_, so the subtraction
  // cannot wrap. With a limit of 10 and 8 held, a record of 2 chunks fits and one of 3 is refused.
  if (record.chunks.size() > max_chunks_ - held_chunks_) return false;
  count_locked(record, 1);
  // The entry keeps this iterator so that a release erases its own expiry, even when several holds
  // share one time.
  const auto expiry = expiries_.emplace(clock_() + kLife, id);
  holds_.emplace(id, Entry{std::move(record), expiry});
  return true;
}

std::optional<core::FileRecord> FileHolds::record(const std::string& id) {
  std::lock_guard lock(mu_);
  expire_locked();
  auto it = holds_.find(id);
  if (it == holds_.end()) return std::nullopt;
  return it->second.record;
}

bool FileHolds::release(const std::string& id) {
  std::lock_guard lock(mu_);
  expire_locked();
  return release_locked(id);
}

size_t FileHolds::release(const std::vector<std::string>& ids) {
  std::lock_guard lock(mu_);
  expire_locked();
  // An id listed twice counts once, since its first release removes the hold.
  return std::count_if(ids.begin(), ids.end(), [this](const std::string& id) { return release_locked(id); });
}

bool FileHolds::release_locked(const std::string& id) {
  auto it = holds_.find(id);
  if (it == holds_.end()) return false;
  // Must come before the erase, which destroys the record being counted.
  count_locked(it->second.record, -1);
  expiries_.erase(it->second.expiry);
  holds_.erase(it);
  return true;
}

void FileHolds::clear() {
  std::lock_guard lock(mu_);
  holds_.clear();
  expiries_.clear();
  chunks_.clear();
  held_chunks_ = 0;
}

size_t FileHolds::size() {
  std::lock_guard lock(mu_);
  expire_locked();
  return holds_.size();
}

bool FileHolds::keeps(const std::string& name) {
  std::lock_guard lock(mu_);
  expire_locked();
  if (chunks_.count(name)) return true;
  // A shard: its chunk's id, '_' and its index.
  const size_t cut = name.rfind('_');
  // For "ab_3" this looks up "ab".
  return cut != std::string::npos && chunks_.count(name.substr(0, cut)) > 0;
}

std::vector<std::string> FileHolds::chunk_ids() {
  std::lock_guard lock(mu_);
  expire_locked();
  std::vector<std::string> out;
  out.reserve(chunks_.size());
  for (const auto& [id, holds] : chunks_) out.push_back(id);
  return out;
}

void FileHolds::expire_locked() {
  const TimePoint now = clock_();
  // Expiries are sorted by time, so the loop stops at the first live hold.
  while (!expiries_.empty() && expiries_.begin()->first <= now) {
    const std::string id = expiries_.begin()->second;  // the entry goes with the hold
    release_locked(id);
  }
}

// A chunk listed twice in a record counts twice both ways, so a release undoes exactly what its
// hold added.
void FileHolds::count_locked(const core::FileRecord& record, int delta) {
  for (const auto& c : record.chunks) {
    if (delta > 0) {
      ++chunks_[c.chunk_id];
    } else if (auto it = chunks_.find(c.chunk_id); it != chunks_.end() && --it->second == 0) {
      chunks_.erase(it);
    }
  }
  if (delta > 0) held_chunks_ += record.chunks.size();
  else held_chunks_ -= record.chunks.size();
}

}  // namespace morvane::daemon
