// A file's bytes held in an unnamed file under /tmp rather than in the
// process's memory. Large files pass through the mount at the speed of the
// page cache this way: a write lands straight in it, a read is served from
// the file the daemon pulled, and handing the bytes to the daemon is a link
// instead of a copy. Only this process can reach the file (no name, mode
// 0600); closing it frees the bytes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/bytes.h"

namespace morvane::mount {

// One unnamed file that holds the bytes of many packed copies (see
// HeldFile::pack_into), each at an offset of its own, so that they hold one
// descriptor between them. A copy's range is freed when the copy goes.
struct SpillFile {
  SpillFile() = default;
  ~SpillFile();
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;
  int fd = -1;
  uint64_t end = 0;  // where the next copy goes
};

class HeldFile {
 public:
  // No file yet: empty. The file is made by the first change.
  HeldFile() = default;
  ~HeldFile();
  HeldFile(HeldFile&& o) noexcept;
  HeldFile& operator=(HeldFile&& o) noexcept;
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  // Takes over a transfer file the daemon wrote and removes its name.
  // Refuses a link or anything but a regular file, and a file larger than
  // `max_bytes` (EFBIG); the file stays when it cannot be taken. Throws
  // std::system_error.
  static HeldFile take(const std::string& path, uint64_t max_bytes);

  uint64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The descriptor the bytes are read from, -1 while there are none, and
  // the offset in it where they start (0 unless packed). Valid until the
  // next change, move or destruction; for reading only.
  int fd() const { return fd_; }
  uint64_t base() const { return base_; }

  // Moves the bytes into `spill` and closes this copy's own descriptor.
  // A later change first copies them back to a file of their own. Throws
  // std::system_error.
  void pack_into(const std::shared_ptr<SpillFile>& spill);
  bool packed() const { return spill_ != nullptr; }
  // Descriptors held by copies that are not packed, in this process.
  static size_t open_descriptors();

  // Bytes [offset, offset + length) cut at the end, into `out`.
  void read(uint64_t offset, size_t length, core::Bytes& out) const;
  // As many as fit in `out` from `offset`; the count.
  size_t read_into(uint64_t offset, std::span<uint8_t> out) const;
  core::Bytes read_all() const;

  // Writes at `offset`; a gap before it reads as zeros. Throws
  // std::system_error (ENOSPC for a full /tmp, say).
  void write(uint64_t offset, core::ByteView data);
  // Cuts or extends with zeros. Throws std::system_error.
  void resize(uint64_t size);

  // Gives the bytes the new name `path`, created owner-only and exclusively
  // (an existing file or link there is refused, never written through): a
  // hard link to this file where the system allows it, else a copy. After a
  // link the next change goes to a fresh copy, so whoever took the name
  // never sees later bytes. Throws std::system_error.
  void publish(const std::string& path);

 private:
  void ensure_file();
  // Before a change: a file someone else may hold a name for is left to them.
  void own_before_change();

  void close_own();

  int fd_ = -1;
  uint64_t size_ = 0;
  bool shared_ = false;  // linked under a name we handed out, or packed
  uint64_t base_ = 0;
  std::shared_ptr<SpillFile> spill_ = {};
};

}  // namespace morvane::mount
