#include "mount/read_cache.h"

#include <algorithm>
#include <vector>

namespace morvane::mount {

ReadCache::ReadCache(uint64_t budget, Clock clock, size_t max_files)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      budget_(budget),
      max_files_(std::max<size_t>(max_files, 1)) {}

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

std::shared_ptr<const HeldFile> ReadCache::get(const std::string& path, const std::string& version) {
  auto it = entries_.find(path);
  if (version.empty() || it == entries_.end() || it->second.version != version) return nullptr;
  return get(path);
}

std::shared_ptr<const HeldFile> ReadCache::insert(const std::string& path, HeldFile file, std::string version) {
  remove(path);
  const auto now = clock_();
  std::vector<std::string> stale;
  for (const auto& [p, e] : entries_)
    if (expired(e, now)) stale.push_back(p);
  for (const auto& p : stale) remove(p);
  const uint64_t n = file.size();
  while ((used_ + n > budget_ || entries_.size() >= max_files_) && !order_.empty()) remove(order_.front());
  auto& entry = entries_[path] =
      Entry{std::make_shared<const HeldFile>(std::move(file)), now, n, std::move(version)};
  used_ += n;
  order_.push_back(path);
  return entry.data;
}

void ReadCache::keep_only_version(const std::string& path, const std::string& version) {
  auto it = entries_.find(path);
  if (it != entries_.end() && (version.empty() || it->second.version != version)) remove(path);
}

void ReadCache::remove(std::string path) {
  auto it = entries_.find(path);
  if (it != entries_.end()) {
    used_ -= std::min(used_, it->second.size);
    entries_.erase(it);
  }
  order_.erase(std::remove(order_.begin(), order_.end(), path), order_.end());
}

void ReadCache::remove_tree(const std::string& path) {
  std::vector<std::string> gone;
  for (auto it = entries_.lower_bound(path); it != entries_.end() && it->first.starts_with(path); ++it)
    if (it->first.size() == path.size() || it->first[path.size()] == '/') gone.push_back(it->first);
  for (const auto& p : gone) remove(p);
}

}  // namespace morvane::mount
