/*
 * Keeps one process-wide table, guarded by a single mutex, from a file's device and inode to the
 * block numbers written and the lowest truncation. A watch puts an empty record in the table, the
 * two note functions add to it, and a take hands it out and empties it under the same lock, so a
 * noted write lands in one take only. The atomic count follows the table's size at each insert and
 * erase.
 */
#include "core/db/write_watch.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "core/env/env.h"

namespace morvane::core::sqlite {
namespace {

// A record that grows past this many blocks (256 MiB of a file) is given
// up: the caller then compares the files whole, which costs no more.
constexpr size_t kMaxRecorded = size_t{1} << 16;

struct Record {
  std::set<uint64_t> blocks;
  std::optional<uint64_t> cut_to;
  bool overflow = false;
};

struct Watches {
  std::mutex mu;
  std::map<std::pair<uint64_t, uint64_t>, Record> records;
  // Writes outside any watch pass without taking the lock.
  std::atomic<size_t> count{0};
};

Watches& watches() {
  static Watches* w = new Watches;  // lives as long as any connection may write
  return *w;
}

std::pair<uint64_t, uint64_t> key_of(const FileId& id) { return {id.device, id.inode}; }

}  // namespace

std::optional<FileId> file_id(env::Env& env, const std::filesystem::path& p) {
  const auto info = env.stat(p, true);
  if (!info || info->type != env::FileInfo::Type::Regular) return std::nullopt;
  return FileId{info->device, info->inode};
}

void watch_writes(const FileId& id) {
  auto& w = watches();
  std::lock_guard g(w.mu);
  w.records[key_of(id)] = Record{};
  w.count = w.records.size();
}

std::optional<WrittenBlocks> take_writes(const FileId& id) {
  auto& w = watches();
  std::lock_guard g(w.mu);
  auto it = w.records.find(key_of(id));
  if (it == w.records.end()) return std::nullopt;
  // The overflow mark lasts until this take, which answers nothing once and drops the entry;
  // recording again needs a new watch_writes.
  if (it->second.overflow) {
    w.records.erase(it);
    w.count = w.records.size();
    return std::nullopt;
  }
  WrittenBlocks out;
  out.blocks.assign(it->second.blocks.begin(), it->second.blocks.end());
  out.cut_to = it->second.cut_to;
  it->second = Record{};
  return out;
}

void unwatch_writes(const FileId& id) {
  auto& w = watches();
  std::lock_guard g(w.mu);
  w.records.erase(key_of(id));
  w.count = w.records.size();
}

void note_write(const FileId& id, uint64_t offset, uint64_t length) {
  auto& w = watches();
  if (w.count.load(std::memory_order_relaxed) == 0 || length == 0) return;
  std::lock_guard g(w.mu);
  auto it = w.records.find(key_of(id));
  if (it == w.records.end() || it->second.overflow) return;
  // The last byte decides the last block: offset 4000 with length 200 ends at byte 4199 and marks
  // blocks 0 and 1, while offset 0 with length 4096 marks block 0 only. A zero length at offset 0
  // would wrap around here, hence the early return.
  for (uint64_t b = offset / kWatchedBlock; b <= (offset + length - 1) / kWatchedBlock; ++b) {
    it->second.blocks.insert(b);
    if (it->second.blocks.size() > kMaxRecorded) {
      it->second = Record{};
      it->second.overflow = true;
      return;
    }
  }
}

void note_truncate(const FileId& id, uint64_t size) {
  auto& w = watches();
  if (w.count.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard g(w.mu);
  auto it = w.records.find(key_of(id));
  if (it == w.records.end() || it->second.overflow) return;
  it->second.cut_to = std::min(size, it->second.cut_to.value_or(size));
}

}  // namespace morvane::core::sqlite
