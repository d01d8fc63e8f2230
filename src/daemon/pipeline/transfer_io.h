// The one place where the pipelines open the transfer files a caller names:
// the source of an upload or a chunk patch, and the destination of a
// download. Errors are std::system_error with the system's code.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/bytes.h"

namespace morvane::daemon::pipeline {

// A transfer file opened for reading: never through a symbolic link, and
// only a regular file.
class SourceFile {
 public:
  explicit SourceFile(const std::string& path);
  ~SourceFile();
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;

  uint64_t size() const { return size_; }
  // The permission bits.
  unsigned mode() const { return mode_; }
  // Fills as much of `buf` as the file still holds; 0 at its end.
  size_t read(std::span<uint8_t> buf);
  // The whole rest of the file.
  core::Bytes read_all();

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
  unsigned mode_ = 0;
};

// Copies `from` (opened as a SourceFile) to a new file `to`, created
// exclusively with the source's permission bits. A failure may leave a part
// of `to` behind.
void copy_to_new_file(const std::string& from, const std::string& to);

// A download's output: written to a new private file (0600, created
// exclusively) beside the destination, which takes its place only when
// commit() is called. Dropped uncommitted, the temporary file is removed and
// the destination is left as it was.
class PendingFile {
 public:
  // Creates the destination's missing parent directories (a failure there
  // is left to the open to report) and the temporary file.
  explicit PendingFile(const std::string& dest);
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  void write(core::ByteView data);
  // Refuses a destination that exists and is not a regular file, then
  // renames the temporary file over it.
  void commit();

 private:
  std::string dest_;
  std::string temp_;
  int fd_ = -1;
  bool committed_ = false;
};

}  // namespace morvane::daemon::pipeline
