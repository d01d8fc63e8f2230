/*
 * Keeps pulled files by path within a byte budget and a file count, handing them out as shared
 * pointers. A copy that leaves the cache while a reader still holds it moves to a second tally, so
 * the budget covers it until the last holder lets go. Lookups only refresh an entry's access time;
 * expired entries are swept and room is made during an insert. Nothing here takes a lock, and even
 * the size query prunes state, so callers must serialise every call.
 */
#include "mount/read_cache.h"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include "mount/log.h"

namespace morvane::mount {

ReadCache::ReadCache(uint64_t budget, Clock clock, size_t max_files, size_t max_descriptors)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      budget_(budget),
      max_files_(std::max<size_t>(max_files, 1)),
      max_descriptors_(max_descriptors) {}

uint64_t ReadCache::held_bytes() {
  uint64_t sum = 0;
  std::erase_if(held_, [](const Held& h) { return h.data.expired(); });
  for (const auto& h : held_) sum += h.size;
  return sum;
}

uint64_t ReadCache::used() { return used_ + held_bytes(); }

bool ReadCache::expired(const Entry& e, std::chrono::steady_clock::time_point now) const {
  return now - e.last_access > kIdleLife;
}

std::shared_ptr<const HeldFile> ReadCache::get(const std::string& path) {
  auto it = entries_.find(path);
  if (it == entries_.end()) return nullptr;
  const auto now = clock_();
  if (expired(it->second, now)) return nullptr;  // swept by the next insert
  it->second.last_access = now;
  return it->second.data;
}

// An empty version matches nothing, and an entry stored as untrusted is refused even when its
// version is equal. A mismatch leaves the access time alone.
std::shared_ptr<const HeldFile> ReadCache::get(const std::string& path, const std::string& version) {
  auto it = entries_.find(path);
  if (version.empty() || it == entries_.end() || it->second.version != version || !it->second.trusted)
    return nullptr;
  return get(path);
}

std::shared_ptr<const HeldFile> ReadCache::get_same(const std::string& path, const std::string& hash) {
  auto it = entries_.find(path);
  if (hash.empty() || it == entries_.end() || it->second.hash != hash) return nullptr;
  return get(path);
}

std::shared_ptr<const HeldFile> ReadCache::insert(const std::string& path, HeldFile file, std::string version,
                                                  bool trusted, std::string hash) {
  remove(path);
  const auto now = clock_();
  std::vector<std::string> stale;
  for (const auto& [p, e] : entries_)
    if (expired(e, now)) stale.push_back(p);
  for (const auto& p : stale) remove(p);
  const uint64_t n = file.size();
  // Copies readers hold count too: the cache gives way to them.
  uint64_t held = held_bytes();
  // Evicts in insertion order, not by last use. The held sum is taken again each round because
  // evicting a copy still being read frees nothing: with a budget of 10, a read copy of 6 and a
  // new file of 5, the total stays 11 after the eviction. The loop then ends on an empty queue and
  // the file is inserted over budget.
  while ((used_ + held + n > budget_ || entries_.size() >= max_files_) && !order_.empty()) {
    remove(order_.front());
    held = held_bytes();
  }
  const bool over = used_ + held + n > budget_;
  if (over && !over_budget_)
    log(kTargetFs).warn("read cache: open readers hold {} bytes, over its budget of {}; the cache keeps nothing "
                        "else while they do, and their copies stay in files under /tmp until they close",
                        held + n, budget_);
  // Remembered so that the warning is logged once per spell over budget, not at each insert.
  over_budget_ = over;
  // Packing saves a descriptor, not a byte: it is done only for descriptors.
  if (HeldFile::open_descriptors() > max_descriptors_) {
    // No copy left in the spill file: it starts again from its beginning
    // rather than growing for the life of the mount.
    if (spill_.use_count() == 1 && spill_->fd >= 0 && ::ftruncate(spill_->fd, 0) == 0) spill_->end = 0;
    try {
      file.pack_into(spill_);
    } catch (const std::exception& e) {
      log(kTargetFs).warn("read cache: packing a copy into the spill file failed: {}", e.what());
    }
  }
  auto& entry = entries_[path] =
      Entry{std::make_shared<const HeldFile>(std::move(file)), now, n, std::move(version), trusted, std::move(hash)};
  used_ += n;
  order_.push_back(path);
  return entry.data;
}

void ReadCache::keep_only_version(const std::string& path, const std::string& version) {
  auto it = entries_.find(path);
  if (it != entries_.end() && (version.empty() || it->second.version != version)) remove(path);
}

// The path is taken by value because insert passes the front of the queue, which the last line
// here erases.
void ReadCache::remove(std::string path) {
  auto it = entries_.find(path);
  if (it != entries_.end()) {
    used_ -= std::min(used_, it->second.size);
    // A count above 1 means someone besides this entry holds the copy.
    if (it->second.data.use_count() > 1) held_.push_back({it->second.data, it->second.size});
    entries_.erase(it);
  }
  order_.erase(std::remove(order_.begin(), order_.end(), path), order_.end());
}

void ReadCache::remove_tree(const std::string& path) {
  std::vector<std::string> gone;
  // Paths sharing the prefix are adjacent, but siblings can sort between a folder and its
  // children: for "a", "a-b" comes before "a/c", so it is skipped rather than ending the loop.
  // Names are collected first because remove erases from the map being walked.
  for (auto it = entries_.lower_bound(path); it != entries_.end() && it->first.starts_with(path); ++it)
    if (it->first.size() == path.size() || it->first[path.size()] == '/') gone.push_back(it->first);
  for (const auto& p : gone) remove(p);
}

}  // namespace morvane::mount
