// Which blocks of a database file the connections of this process wrote,
// so that a copy of the file kept beside it can be brought up to date from
// those blocks alone instead of comparing the two files whole.
//
// Every database connection of the node goes through the env VFS
// (env_vfs.h), which reports each write and truncation of a main database
// file here. A file is known by its identity (device and inode), not by its
// name: a file put in its place under the same name (a restore) is another
// file, whose writes the watch of the old one never saw. Writes by other
// processes, or by this one outside the VFS, are not seen: a watch only
// says what the node's own connections did.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace morvane::core::env {
class Env;
}

namespace morvane::core::sqlite {

// The unit in which writes are told (the block of the sealed snapshot).
inline constexpr uint64_t kWatchedBlock = 4096;

struct FileId {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileId&) const = default;
};

// The identity of the file at `p`, nothing when there is none.
std::optional<FileId> file_id(env::Env& env, const std::filesystem::path& p);

struct WrittenBlocks {
  std::vector<uint64_t> blocks;  // in order, each once
  // The lowest size the file was cut to: every block from there on may
  // differ too.
  std::optional<uint64_t> cut_to;
};

// Starts recording the writes to the file `id` names, forgetting any record
// of it so far.
void watch_writes(const FileId& id);
// The writes to `id` since watch_writes or the last take, and a fresh
// record from now on. Nothing when the file is not watched, or more blocks
// were written than a record keeps (then it stops being watched).
std::optional<WrittenBlocks> take_writes(const FileId& id);
void unwatch_writes(const FileId& id);

// Called by the VFS for every write and truncation of a main database file.
void note_write(const FileId& id, uint64_t offset, uint64_t length);
void note_truncate(const FileId& id, uint64_t size);

}  // namespace morvane::core::sqlite
