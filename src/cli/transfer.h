// Transfer files: the daemon reads pushed files and writes pulled ones only
// under /tmp/morvane_. The client stages other paths through a private
// directory there, so that `push photo.jpg` and `pull docs/a.pdf` work from
// anywhere.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

namespace morvane::cli {

inline constexpr std::string_view kTransferPrefix = "/tmp/morvane_";

// The daemon's rule: begins with /tmp/morvane_ and holds neither ".." nor NUL.
bool is_transfer_path(std::string_view path);

// Called with the bytes copied so far.
using CopyProgress = std::function<void(uint64_t)>;

// A fresh directory /tmp/morvane_XXXXXX of mode 0700, removed with its
// files when the value goes.
class TransferDir {
 public:
  TransferDir();  // throws std::system_error
  ~TransferDir();
  TransferDir(const TransferDir&) = delete;
  TransferDir& operator=(const TransferDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Gives the regular file `from` (links followed) the new name `to` for the
// daemon to read: a second name of the same file when the system allows one
// (one file system, a file this user may link), else a copy into the new
// file `to` (created exclusively, mode 0600). A linked file keeps its own
// mode; `to` lies in a private directory all the same. Never replaces a name
// already there. Throws std::system_error.
void stage_file(const std::filesystem::path& from, const std::filesystem::path& to,
                const CopyProgress& progress);

// Moves the file `from` to `to`, replacing `to`: a rename when both are on one
// file system, else a copy into a temporary file beside `to`, synced and
// renamed over it. `to` is never left half written. Throws std::system_error.
void move_file(const std::filesystem::path& from, const std::filesystem::path& to,
               const CopyProgress& progress);

}  // namespace morvane::cli
